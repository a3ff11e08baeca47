// The NE2000 Ethernet adapter: a DP8390 register set in four pages, remote
// DMA through the data port into 32 KiB of packet memory (0x4000-0xBFFF)
// holding the transmit buffer and the receive ring, a 32-byte address PROM,
// and interrupts for receive, transmit and remote-DMA completion. It sits on
// the ISA bus or, in a PCI slot, as the function 10EC:8029. Frames go to and
// come from the packet back-end named by network.ne2k.ethmod. On PCI the
// image network.ne2k.rom names (a network boot ROM) is its expansion ROM.
#pragma once

#include <cstdint>

#include "devices/board/pci_rom.h"
#include "devices/network/eth.h"
#include "framework/devmodel.h"

class qz_ne2k_c : public qz_ne2k_stub_c, public qz_pci_device_stub_c {
 public:
  static constexpr uint32_t MEM_START = 0x4000, MEM_END = 0xC000, MEM_SIZE = MEM_END - MEM_START;

  qz_ne2k_c();
  ~qz_ne2k_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  void spare_hook(int, int, int, int) override {}

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void tx_timer_handler(void* owner);
  static void rx_handler(void* arg, const uint8_t* frame, unsigned len);
  void rx_frame(const uint8_t* frame, unsigned len);

  struct {
    bool stop, start, tx_packet;
    uint8_t rdma_cmd, pgsel;
  } CR;
  struct {
    bool pkt_rx, pkt_tx, rx_err, tx_err, overwrite, cnt_oflow, rdma_done, reset;
  } ISR;
  struct {
    bool rx_inte, tx_inte, rxerr_inte, txerr_inte, overw_inte, cofl_inte, rdma_inte;
  } IMR;
  struct {
    bool wdsize, endian, longaddr, loop, auto_rx;
    uint8_t fifo_size;
  } DCR;
  struct {
    bool crc_disable;
    uint8_t loop_cntl;
    bool ext_stoptx, coll_prio;
  } TCR;
  struct {
    bool tx_ok, collided, aborted, no_carrier, fifo_ur, cd_hbeat, ow_coll;
  } TSR;
  struct {
    bool errors_ok, runts_ok, broadcast, multicast, promisc, monitor;
  } RCR;
  struct {
    bool rx_ok, bad_crc, bad_falign, fifo_or, rx_missed, rx_mbit, rx_disabled, deferred;
  } RSR;

  uint16_t local_dma;
  uint8_t page_start, page_stop, bound_ptr, tx_page_start, num_coll, fifo;
  uint16_t tx_bytes, remote_dma, remote_start, remote_bytes;
  uint8_t tallycnt_0, tallycnt_1, tallycnt_2;
  uint8_t physaddr[6];
  uint8_t curr_page;
  uint8_t mchash[8];
  uint8_t rempkt_ptr, localpkt_ptr;
  uint16_t address_cnt;
  uint8_t mem[MEM_SIZE];
  uint8_t macaddr[32];  // the PROM

  uint32_t base_ioaddr;
  unsigned irq;
  bool pci_enabled;
  uint8_t devfunc;
  uint8_t pci_conf[256];
  qz_pci_rom_c rom;
  int tx_timer_index;
  bool tx_timer_active;
  eth_pktmover_c* ethdev;

 private:
  uint8_t read_cr() const;
  void write_cr(uint8_t value);
  uint8_t read_isr() const;
  uint8_t read_imr() const;
  uint32_t page0_read(unsigned offset, unsigned len);
  uint32_t page1_read(unsigned offset, unsigned len);
  uint32_t page2_read(unsigned offset, unsigned len);
  uint32_t page3_read(unsigned offset, unsigned len);
  void page0_write(unsigned offset, uint32_t value, unsigned len);
  void page1_write(unsigned offset, uint32_t value, unsigned len);
  void page2_write(unsigned offset, uint32_t value, unsigned len);
  uint32_t asic_read(unsigned len);
  void asic_write(uint32_t value, unsigned len);
  uint32_t chipmem_read(uint32_t address, unsigned len);
  void chipmem_write(uint32_t address, uint32_t value, unsigned len);
  void advance_remote_dma(unsigned step);
  void remote_dma_done();
  bool ring_is_sane() const;
  void set_irq_level(bool level);
  void update_irq();
  void set_io_ports();
};

extern qz_ne2k_c* the_ne2k;
