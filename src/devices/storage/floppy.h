// The floppy disk controller: two drives (state kept for four) on ports
// 0x3F2-0x3F7, interrupt line 6 and DMA channel 2, with floppy image files
// as media. It forwards 0x3F6 and 0x3F7, which ATA channel 0's control
// block shares, to the ATA controller.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

namespace host {
class file_ops;
}

struct floppy_media_t {
  int fd;  // -1 = none
  unsigned sectors_per_track;
  unsigned sectors;
  unsigned tracks;
  unsigned heads;
  unsigned type;  // FLOPPY_TYPE_*
  bool write_protected;
};

class qz_floppy_ctrl_c : public qz_floppy_stub_c {
 public:
  qz_floppy_ctrl_c();
  ~qz_floppy_ctrl_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  unsigned get_media_status(unsigned drive) override;
  unsigned set_media_status(unsigned drive, unsigned status) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void timer_handler(void* owner);
  // DMA channel 2: a byte from memory to the controller, and one from the
  // controller to memory.
  static void floppy_dma_read(uint8_t* data);
  static void floppy_dma_write(uint8_t* data);

  uint8_t data_rate;  // 0 = 500, 1 = 300, 2 = 250, 3 = 1000 kbit/s
  uint8_t command[10];
  uint8_t command_index;
  uint8_t command_size;
  bool command_complete;
  uint8_t pending_command;  // 0 none, 0xFE reset
  bool multi_track;
  bool pending_irq;
  uint8_t reset_sensei;  // SENSE INTERRUPT STATUS answers owed after a reset
  uint8_t format_count;
  uint8_t format_fillbyte;
  uint8_t result[10];
  uint8_t result_index;
  uint8_t result_size;
  uint8_t DOR;  // bits 1-0 drive, 2 not reset, 3 DMA and interrupt, 7-4 motors
  uint8_t TDR;
  uint8_t cylinder[4];
  uint8_t head[4];
  uint8_t sector[4];
  uint8_t eot[4];
  bool TC;
  uint8_t main_status_reg;  // 7 RQM, 6 DIO, 5 non-DMA, 4 busy, 3-0 drive busy
  uint8_t status_reg0;
  uint8_t status_reg1;
  uint8_t status_reg2;
  uint8_t status_reg3;
  floppy_media_t media[4];
  uint32_t floppy_buffer_index;
  uint8_t floppy_buffer[512];
  bool media_present[4];
  uint8_t device_type[4];  // 1 << (devtype - 1), 0 = no drive
  uint8_t DIR[4];          // bit 7: disk changed
  bool lock;
  uint8_t SRT;
  uint8_t HUT;
  uint8_t HLT;
  uint8_t config;
  uint8_t pretrk;
  uint8_t perp_mode;
  int floppy_timer_index;
  int status_items[2];  // -1 when none
  // The host files of the images (tests stand in between).
  host::file_ops* files;

 private:
  uint32_t read_port(uint32_t port);
  void write_port(uint32_t port, uint8_t value);
  void floppy_command();
  void read_write_command(unsigned drive);
  void format_command(unsigned drive);
  void timer();
  void dma_read(uint8_t data);
  uint8_t dma_write();
  bool open_floppy_media(floppy_media_t& m, uint8_t drive_kind, unsigned type, const char* path);
  void close_media(floppy_media_t& m);
  // Moves one sector; false when the host file failed.
  bool floppy_xfer(unsigned drive, uint32_t offset, bool to_disk);
  void next_sector();
  void enter_idle_phase();
  void enter_result_phase();
  void end_with_status(uint8_t st0, uint8_t st1, uint8_t st2);
  void raise_interrupt();
  void lower_interrupt();
  bool dma_mode() const { return !(main_status_reg & 0x20); }
  bool get_tc();
  // Also ends the selected drive's disk change when the heads move.
  uint32_t step_delay(unsigned drive, unsigned target);
  uint32_t sector_time() const;
  unsigned selected() const { return DOR & 3; }
  bool motor_on(unsigned drive) const { return (DOR >> (4 + drive)) & 1; }
  // The ATA controller's part of 0x3F6 and 0x3F7; none without it.
  uint32_t ata_read(uint32_t port);
};

extern qz_floppy_ctrl_c* the_floppy_ctrl;
