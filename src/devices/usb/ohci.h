// The OHCI USB host controller, a PCI function placed by the pci.slot
// options, with a two-port root hub. The guest programs it through a 4 KiB
// register window; every emulated millisecond, while operational, the
// controller walks the guest's control, bulk and periodic endpoint
// descriptor lists, offers each transfer descriptor as packets to the
// devices on its ports, writes the results back and queues finished
// descriptors on the done queue.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/usb/device.h"
#include "devices/usb/io_light.h"
#include "framework/devmodel.h"

class qz_param_string_c;

class qz_usb_ohci_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  static constexpr int PORTS = 2;
  // Endpoint and transfer descriptors one frame may visit: far beyond any
  // driver's lists, it ends a guest's endless chain.
  static constexpr int FRAME_VISIT_BUDGET = 4096;

  qz_usb_ohci_c();
  ~qz_usb_ohci_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static bool mem_read(uint32_t addr, unsigned len, void* data, void* param);
  static bool mem_write(uint32_t addr, unsigned len, void* data, void* param);
  static void frame_timer(void* owner);
  static const char* usb_param_handler(qz_param_string_c* param, int set, const char* oldval,
                                       const char* newval, int maxlen);

  struct {
    uint32_t cbsr;
    bool ple, ie, cle, ble;
    uint32_t hcfs;
    bool ir, rwc, rwe;
  } HcControl;
  struct {
    uint32_t soc;
    bool ocr, blf, clf, hcr;
  } HcCommandStatus;
  uint32_t HcInterruptStatus;
  uint32_t HcInterruptEnable;
  uint32_t HcHCCA;
  uint32_t HcPeriodCurrentED;
  uint32_t HcControlHeadED;
  uint32_t HcControlCurrentED;
  uint32_t HcBulkHeadED;
  uint32_t HcBulkCurrentED;
  uint32_t HcDoneHead;
  struct {
    bool fit;
    uint32_t fsmps, fi;
  } HcFmInterval;
  bool HcFmRemainingToggle;
  uint32_t HcFmNumber;
  uint32_t HcPeriodicStart;
  struct {
    uint32_t potpgt;
    bool nocp, ocpm, dt, nps, psm;
    uint32_t ndp;
  } HcRhDescriptorA;
  struct {
    uint32_t ppcm, dr;
  } HcRhDescriptorB;
  struct {
    bool crwe, ocic, lpsc, drwe, oci, lps;
  } HcRhStatus;

  struct port_t {
    usb_device_c* device;
    struct {
      bool prsc, ocic, pssc, pesc, csc, lsda, pps, prs, poci, pss, pes, ccs;
    } HcRhPortStatus;
    qz_list_c* state;  // the port's "device" list, once registered
  };
  port_t ports[PORTS];

  uint32_t base_addr;
  uint8_t devfunc;
  uint8_t pci_conf[256];
  int ohci_done_count;
  bool use_control_head;
  bool use_bulk_head;
  uint64_t sof_time;
  int timer_index;

 private:
  enum td_result_t { TD_NOT_PROCESSED, TD_DONE, TD_NAKED };

  uint32_t read_register(unsigned offset);
  void write_register(unsigned offset, uint32_t value);
  uint32_t port_register(int port) const;
  void write_port(int port, uint32_t value);
  uint32_t fm_remaining() const;
  void reset_controller();
  void software_reset();
  void port_reset(int port);
  void set_interrupt(uint32_t bits);
  void update_irq();
  void run_frame();
  // Walks one list from *current (restarting at head when asked); true when
  // a descriptor stayed pending for a NAK.
  bool run_list(uint32_t* current, uint32_t head, bool* use_head, bool* filled);
  // False when an ED was left pending by a NAK.
  bool process_ed(uint32_t ed_addr, uint32_t ed[4]);
  td_result_t process_td(uint32_t ed[4], uint32_t td[4]);
  int offer(usb_packet_t* p);
  void copy_from_guest(uint32_t cbp, uint32_t be, int len);
  void copy_to_guest(uint32_t cbp, uint32_t be, int len);
  void set_mem_window();

  void create_device(int port);
  void connect(int port);
  void disconnect(int port);

  std::vector<uint8_t> buffer;
  usb_packet_t packet;
  usb_io_light_c light;
  int budget;
};

extern qz_usb_ohci_c* the_usb_ohci;
