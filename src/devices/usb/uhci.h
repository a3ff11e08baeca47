// The UHCI USB host controller of the PIIX3 (PCI function 1.2) with its
// two-port root hub. The guest programs it through 32 I/O ports; every
// emulated millisecond, while it runs, the controller reads one entry of the
// guest's frame list and walks the queue heads and transfer descriptors
// reachable from it, offering each active descriptor as a packet to the
// devices on its ports.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/usb/device.h"
#include "devices/usb/io_light.h"
#include "framework/devmodel.h"

class qz_param_string_c;

class qz_usb_uhci_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  static constexpr int PORTS = 2;
  // Queue heads and descriptors one frame may visit: far beyond any
  // driver's schedule, it ends a guest's endless chain.
  static constexpr int FRAME_VISIT_BUDGET = 4096;

  qz_usb_uhci_c();
  ~qz_usb_uhci_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void frame_timer(void* owner);
  static const char* usb_param_handler(qz_param_string_c* param, int set, const char* oldval,
                                       const char* newval, int maxlen);

  struct {
    bool schedule, host_reset, reset, suspend, resume, debug, configured, max_packet_size;
  } usb_command;
  struct {
    bool interrupt, error_interrupt, resume, pci_error, host_error, host_halted;
  } usb_status;
  struct {
    bool timeout_crc, resume, on_complete, short_packet;
  } usb_enable;
  uint16_t frame_num;
  uint32_t frame_base;
  uint8_t sof_timing;

  struct port_t {
    usb_device_c* device;
    bool status, connect_changed, enabled, able_changed, line_dplus, line_dminus, resume,
        low_speed, reset, suspend;
    qz_list_c* state;  // the port's "device" list, once registered
  };
  port_t ports[PORTS];

  uint32_t base_ioaddr;
  uint8_t devfunc;
  uint8_t pci_conf[256];
  bool busy;
  bool global_reset;
  int timer_index;

 private:
  uint32_t read(unsigned offset, unsigned len);
  void write(unsigned offset, uint32_t value, unsigned len);
  void write_command(uint16_t value);
  void write_portsc(int port, uint16_t value);
  uint16_t portsc(int port) const;
  void reset_controller(unsigned type);
  void run_frame();
  // Processes one active descriptor; false when it stays active (the
  // device answered NAK, or its length field is out of range).
  bool process_td(uint32_t words[4]);
  int offer(usb_packet_t* p);
  void set_irq(bool level);
  void set_io_ports();

  void create_device(int port);
  void connect(int port);
  void disconnect(int port);

  std::vector<uint8_t> buffer;
  usb_packet_t packet;
  usb_io_light_c light;
};

extern qz_usb_uhci_c* the_usb_uhci;
