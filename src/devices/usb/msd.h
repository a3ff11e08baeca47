// A full-speed USB mass-storage device of the Bulk-Only kind: a command
// block wrapper on bulk OUT 2, the command's data on bulk OUT 2 or IN 1,
// then a command status wrapper on IN 1, over the SCSI command interpreter.
// A "disk" stores its blocks in a flat image file; a "cdrom" reads an ISO
// image or host drive and changes media through its runtime options
// "cdromN.path" and "cdromN.status".
#pragma once

#include <memory>
#include <string>

#include "devices/usb/device.h"
#include "devices/usb/scsi.h"

class cdrom_interface;
class device_image_t;
class qz_param_c;
class qz_param_string_c;

class usb_msd_device_c : public usb_device_c {
 public:
  enum { MSD_MODE_CBW = 0, MSD_MODE_DATAOUT = 1, MSD_MODE_DATAIN = 2, MSD_MODE_CSW = 3 };

  usb_msd_device_c(int type, const char* path);
  ~usb_msd_device_c() override;

  bool init() override;
  void handle_reset() override;
  int handle_control(int request, int value, int index, int length, uint8_t* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_state_specific(qz_list_c* parent) override;
  void cancel_packet(usb_packet_t* p) override;

  static const char* cd_param_string_handler(qz_param_string_c* param, int set,
                                             const char* oldval, const char* newval, int maxlen);
  static int64_t cd_param_handler(qz_param_c* param, int set, int64_t value);

  uint8_t mode;
  int32_t scsi_len;
  uint8_t* scsi_buf;
  int32_t usb_len;
  uint8_t* usb_buf;
  uint32_t data_len;
  int32_t residue;
  uint32_t tag;
  int32_t result;

  std::string path;
  std::unique_ptr<device_image_t> image;
  std::unique_ptr<cdrom_interface> cdrom;
  std::unique_ptr<scsi_device_t> scsi;
  usb_packet_t* packet;  // held for a later answer
  qz_list_c* state_list;
  qz_list_c* options;  // "cdromN" in the runtime menu

 private:
  static void scsi_callback(void* user, int reason, uint32_t tag, uint32_t arg);
  void copy_data();
  void write_csw(uint8_t* data);
  void set_medium(bool insert);
};
