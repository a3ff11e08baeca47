// The ATA controller: up to four channels (command block at ioaddr1, control
// block at ioaddr2 + 6 and + 7) with a master and a slave drive each; a drive
// is a hard disk on a disk image or an ATAPI CD-ROM drive on a CD-ROM medium.
// Sectors move by PIO through the data port (whole blocks per repeated INSW
// or OUTSW through the device hub's bulk fields) or by the PCI IDE function's
// bus master. Set-up also writes the BIOS's disk bytes into CMOS.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/devmodel.h"

class cdrom_interface;
class device_image_t;
class qz_list_c;

enum ata_device_kind_t { DEVICE_NONE = 0, DEVICE_DISK = 1, DEVICE_CDROM = 2 };

constexpr unsigned ATA_CHANNELS = 4;
// Sixteen sectors (the largest READ MULTIPLE block) and four spare bytes.
constexpr unsigned ATA_BUFFER_SIZE = 16 * 512 + 4;
// The length of an ATAPI command packet.
constexpr unsigned PACKET_SIZE = 12;

// The register file and transfer state of one drive. The task-file
// registers are written into both drives of a channel at once.
struct ata_controller_t {
  struct {
    bool busy;            // bit 7
    bool drive_ready;     // bit 6
    bool write_fault;     // bit 5
    bool seek_complete;   // bit 4
    bool drq;             // bit 3
    bool corrected_data;  // bit 2
    bool index_pulse;     // bit 1
    uint32_t index_pulse_count;  // status reads since the last pulse
    bool err;                    // bit 0
  } status;
  uint8_t error_register;  // bit 2 ABRT; for ATAPI the sense key in bits 7-4
  uint8_t head_no;         // LBA bits 27-24
  uint8_t sector_count;    // ATAPI: interrupt reason (bit 0 C/D, 1 I/O, 2 REL)
  uint8_t sector_no;       // LBA bits 7-0
  uint16_t cylinder_no;    // LBA bits 23-8; ATAPI: byte count
  uint8_t buffer[ATA_BUFFER_SIZE];
  uint32_t buffer_size;   // bytes of the current block
  uint32_t buffer_index;  // next byte to move through the data port
  uint32_t drq_index;     // bytes moved in the current ATAPI chunk
  uint8_t current_command;
  uint8_t multiple_sectors;  // SET MULTIPLE MODE block size, 0 = off
  uint8_t lba_mode;
  bool packet_dma;  // the running PACKET command moves its data by DMA
  uint8_t mdma_mode;  // selected mode as a one-bit mask, 0 = none
  uint8_t udma_mode;
  uint32_t control_reset;        // device control bit 2, as the value 4
  uint32_t control_disable_irq;  // device control bit 1, as the value 2
  uint8_t reset_in_progress;
  uint8_t features;
  // The previous contents of the registers, for the 48-bit commands.
  uint8_t hob_feature, hob_nsector, hob_sector, hob_lcyl, hob_hcyl;
  uint32_t num_sectors;  // still to transfer in the current command
  bool lba48_command;    // not saved
};

struct ata_sense_t {
  uint32_t sense_key;
  uint8_t information[4];
  uint8_t specific_inf[4];
  uint8_t key_spec[3];
  uint8_t fruc;  // field-replaceable unit code
  uint8_t asc;
  uint8_t ascq;
};

struct ata_drive_t {
  std::unique_ptr<device_image_t> image;  // disks only
  ata_device_kind_t device_kind;
  uint16_t identify_words[256];
  ata_controller_t controller;
  // CD-ROM drives.
  bool media_present;
  bool cdrom_locked;  // removal prevented by the guest
  std::unique_ptr<cdrom_interface> cd;
  uint32_t capacity_blocks;  // 2048-byte blocks
  uint32_t next_block;
  int32_t blocks_left;
  uint8_t error_recovery_page[8];
  ata_sense_t sense;
  uint8_t packet_command;
  int32_t packet_chunk_bytes;
  int32_t packet_bytes_left;
  char model_text[41];  // blank-padded to 40 characters
  int32_t status_item;  // -1 when none
  int32_t io_light_countdown;  // light timer periods left while lit
  char cd_ordinal;             // '1' for the first CD-ROM drive
};

struct ata_channel_t {
  ata_drive_t drives[2];  // 0 master, 1 slave
  uint32_t drive_select;
  uint16_t ioaddr1;
  uint16_t ioaddr2;
  uint8_t irq;  // 0 = none
};

class qz_hard_drive_c : public qz_hard_drive_stub_c {
 public:
  qz_hard_drive_c();
  ~qz_hard_drive_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  uint32_t get_device_handle(uint8_t channel, uint8_t drive) override;
  uint32_t get_first_cd_handle() override;
  unsigned get_cd_media_status(uint32_t handle) override;
  unsigned set_cd_media_status(uint32_t handle, unsigned status) override;
  uint32_t virt_read_handler(uint32_t port, unsigned len) override;
  void virt_write_handler(uint32_t port, uint32_t value, unsigned len) override;
  bool bmdma_read_sector(uint8_t channel, uint8_t* buffer, uint32_t* sector_size) override;
  bool bmdma_write_sector(uint8_t channel, uint8_t* buffer) override;
  void bmdma_complete(uint8_t channel) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void io_light_timer_handler(void* owner);

  ata_channel_t channels[ATA_CHANNELS];
  int io_light_timer;
  uint8_t cdrom_count;

 private:
  ata_drive_t& selected(unsigned channel) {
    return channels[channel].drives[channels[channel].drive_select];
  }
  ata_controller_t& controller(unsigned channel) { return selected(channel).controller; }
  bool populated(unsigned channel) const;

  // Set-up.
  void init_disk(unsigned channel, unsigned drive, qz_list_c* options);
  void init_cdrom(unsigned channel, unsigned drive, qz_list_c* options);
  void write_cmos_disk_bytes();

  // Registers and commands.
  bool find_channel(uint32_t port, unsigned* channel, unsigned* offset) const;
  uint32_t read(uint32_t port, unsigned len);
  void write(uint32_t port, uint32_t value, unsigned len);
  uint32_t read_data(unsigned channel, uint32_t port, unsigned len);
  void write_data(unsigned channel, uint32_t port, uint32_t value, unsigned len);
  void write_device_control(unsigned channel, uint8_t value);
  void execute_command(unsigned channel, uint8_t command);
  void start_sector_read(unsigned channel, uint8_t command, bool lba48);
  void start_sector_write(unsigned channel, uint8_t command, bool lba48);
  void start_dma(unsigned channel, uint8_t command, bool lba48);
  void set_features(unsigned channel);
  void identify(unsigned channel, uint8_t command);
  void build_identify_device(unsigned channel, unsigned drive);
  void build_identify_packet_device(unsigned channel, unsigned drive);
  void raise_channel_irq(unsigned channel);
  void lower_channel_irq(unsigned channel);
  void abort_command(unsigned channel);
  // The sector that the registers address; false past the disk's end.
  bool compute_sector_address(unsigned channel, uint64_t* sector);
  void advance_address(unsigned channel);
  template <class F>
  bool move_disk_sectors(unsigned channel, uint32_t bytes, bool writing, F transfer);
  bool read_disk_sectors(unsigned channel, uint8_t* buffer, uint32_t bytes);
  bool write_disk_sectors(unsigned channel, const uint8_t* buffer, uint32_t bytes);
  void set_sector_count(unsigned channel, bool lba48);
  void set_device_signature(unsigned channel, unsigned drive);
  // The block size of a (READ/WRITE) MULTIPLE command, else one sector.
  uint32_t block_bytes(const ata_controller_t& ctrl, bool multiple) const;
  bool bmdma_available() const;
  void light_drive(ata_drive_t& drive, bool write);

  // The ATAPI packet.
  void write_packet(unsigned channel, uint32_t port, uint32_t value, unsigned len);
  void execute_packet_command(unsigned channel);
  uint32_t read_packet_reply(unsigned channel, uint32_t port, unsigned len);
  bool bmdma_read_packet(unsigned channel, uint8_t* buffer, uint32_t* size);
  void set_atapi_error(unsigned channel, uint8_t sense_key, uint8_t asc);
  void finish_atapi_nop(unsigned channel);
  void start_packet_reply(unsigned channel, uint32_t request, int32_t allocation, bool lazy);
  void start_block_read(unsigned channel, uint32_t block, uint32_t length, uint32_t block_bytes);
  void build_mode_sense_reply(unsigned channel, const uint8_t* page, unsigned length);
  void signal_packet_ready(unsigned channel);
  bool fetch_packet_block(unsigned channel, uint8_t* buffer);
  // The guest's eject of the selected drive's medium.
  void eject_medium(unsigned channel);
};

extern qz_hard_drive_c* the_hard_drive;
