/*
 * Emulates a USB disk or CD-ROM by carrying SCSI commands over the Bulk-Only protocol. A command
 * wrapper received in handle_data starts the command and moves mode from CBW to a data stage, or
 * straight to CSW, and sending the status returns it to CBW. The SCSI device reports ready data
 * and completion through scsi_callback, and copy_data moves bytes between its buffer and the USB
 * packet. A packet that cannot finish at once is held in the packet field until the callback
 * serves it. For CD-ROMs, two menu options change the medium at run time.
 */
#include "devices/usb/msd.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "devices/storage/cdrom.h"
#include "devices/storage/images/image.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

namespace {

const uint8_t msd_device_descriptor[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const uint8_t msd_config[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x00,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // SCSI transparent, Bulk-Only
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              // bulk IN 1
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};             // bulk OUT 2
const uint8_t msd_qualifier[10] = {0x0A, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00};

constexpr uint32_t CBW_SIGNATURE = 0x43425355;  // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;  // "USBS"

// Reads byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The CD-ROM devices, for the change handlers of their options.
std::vector<usb_msd_device_c*> cdroms;
// Only counts up, so a later drive gets a new "cdromN" name even after an earlier one is deleted.
int cdrom_count = 0;

// An empty path and the word "none" both mean that there is no disc.
bool real_path(const char* path) { return path[0] && std::strcmp(path, "none") != 0; }

// An option knows only its parent list, so the drive is found by comparing that list. Callers must
// handle the null result that follows the panic.
usb_msd_device_c* cdrom_of(qz_param_c* param) {
  for (usb_msd_device_c* d : cdroms)
    if (d->options && d->options == param->get_parent()) return d;
  static logfunctions log;
  log.set_prefix("USBMS");
  log.panic("cd_param_string_handler: cdrom not found");
  return nullptr;
}

}  // namespace

usb_msd_device_c::usb_msd_device_c(int kind, const char* name)
    : mode(MSD_MODE_CBW),
      scsi_len(0),
      scsi_buf(nullptr),
      usb_len(0),
      usb_buf(nullptr),
      data_len(0),
      residue(0),
      tag(0),
      result(0),
      path(name),
      packet(nullptr),
      state_list(nullptr),
      options(nullptr) {
  type = kind;
  speed = USB_SPEED_FULL;
  set_name(kind == USB_DEV_TYPE_DISK ? "TAMVU USB HARDDRIVE" : "TAMVU USB CDROM");
  set_prefix("USBMS");
  // A disk needs neither the drive registry nor the menu options. In both cases scsi stays null
  // until init() succeeds, and handle_data stalls until then.
  if (kind != USB_DEV_TYPE_CDROM) return;
  cdroms.push_back(this);
  qz_list_c* runtime = static_cast<qz_list_c*>(sim_interface->lookup_param("menu.runtime.usb"));
  if (!runtime) return;
  cdrom_count++;
  char list_name[16], title[40];
  std::snprintf(list_name, sizeof(list_name), "cdrom%d", cdrom_count);
  std::snprintf(title, sizeof(title), "USB CD-ROM #%d Configuration", cdrom_count);
  options = new qz_list_c(runtime, list_name, title, 2);
  options->set_runtime_param(1);
  qz_param_string_c* path_option =
      new qz_param_string_c(options, "path", "Path", "", path.c_str(), 512);
  qz_param_bool_c* status = new qz_param_bool_c(options, "status", "Inserted", "", 1);
  // Both options exist before either handler is set, because each handler looks up the other
  // option by name.
  path_option->set_handler(cd_param_string_handler);
  status->set_handler(cd_param_handler);
  path_option->set_runtime_param(1);
  status->set_runtime_param(1);
}

usb_msd_device_c::~usb_msd_device_c() {
  // The SCSI device holds a plain pointer to the image or the CD-ROM and therefore has to go
  // before them.
  scsi.reset();
  // The image is closed here: its own destructor leaves the file open.
  if (image) image->close();
  image.reset();
  cdrom.reset();
  if (options) {
    if (qz_list_c* parent = options->get_parent()) parent->remove(options->get_name());
  }
  for (size_t i = 0; i < cdroms.size(); i++) {
    if (cdroms[i] == this) {
      cdroms.erase(cdroms.begin() + long(i));
      break;
    }
  }
}

bool usb_msd_device_c::init() {
  if (type == USB_DEV_TYPE_DISK) {
    // Image errors go to the hard disk's logger, like those of an ATA disk.
    image = std::make_unique<default_image_t>(device_hub.dev_hard_drive);
    // On failure the image is released and connected stays unset, and the caller is expected to
    // discard the device.
    if (image->open(path.c_str()) < 0) {
      image.reset();
      return false;
    }
    scsi = std::make_unique<scsi_device_t>(image.get(), scsi_callback, this);
  } else {
    cdrom = std::make_unique<cdrom_interface>(path.c_str());
    if (!cdrom->insert_cdrom()) {
      cdrom.reset();
      return false;
    }
    scsi = std::make_unique<scsi_device_t>(cdrom.get(), scsi_callback, this);
  }
  // The state list may be registered before or after init(). Whichever comes second registers the
  // SCSI device, here or in register_state_specific.
  if (state_list) scsi->register_state(state_list);
  mode = MSD_MODE_CBW;
  connected = 1;
  return true;
}

void usb_msd_device_c::handle_reset() { mode = MSD_MODE_CBW; }

void usb_msd_device_c::cancel_packet(usb_packet_t*) {
  // Dropping the packet pointer keeps a later callback from writing into a buffer that its owner
  // has taken back, and a zero scsi_len keeps old buffer contents out of the next transfer.
  if (scsi) scsi->cancel(tag);
  scsi_len = 0;
  packet = nullptr;
}

// ----------------------------------------------------------------- control

int usb_msd_device_c::handle_control(int request, int value, int index, int, uint8_t* data) {
  switch (request) {
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE:
      if (value != 1) return stall();
      remote_wakeup = request == USB_REQ_SET_FEATURE;
      return 0;
    case USB_REQ_SET_ADDRESS: addr = uint8_t(value); return 0;
    case USB_REQ_SET_CONFIGURATION:
    case USB_REQ_SET_INTERFACE:
    case 0x010B: return 0;
    case 0xA1FE:  // Get Max LUN
    case 0x00FE:
    // A highest unit number of 0 means that there is a single logical unit.
    case USB_REQ_GET_INTERFACE: data[0] = 0; return 1;
    case 0x21FF:  // Bulk-Only Mass Storage Reset
    case 0x00FF: mode = MSD_MODE_CBW; return 0;
    // Reset recovery clears the halt of both bulk endpoints.
    case USB_REQ_EP_CLEAR_FEATURE:
      return value == 0 && index != 0x81 && index != 0x02 ? stall() : 0;
    case USB_REQ_GET_STATUS:
    case 0x8200:
      // The device status has bit 0 set for self-powered and bit 1 for remote wakeup, so it is 1
      // or 3. An endpoint status is 0, not halted.
      data[0] = request == USB_REQ_GET_STATUS ? uint8_t(1 | (remote_wakeup ? 2 : 0)) : 0;
      data[1] = 0;
      return 2;
    case USB_REQ_GET_DESCRIPTOR:
      switch (value >> 8) {
        case 1: return usb_reply(data, msd_device_descriptor, 18);
        case 2: return usb_reply(data, msd_config, 32);
        case 3:
          switch (value & 0xFF) {
            case 0: return usb_reply(data, usb_language_list, 4);
            case 1: return usb_string_descriptor("TAMVU", data);
            case 2: return usb_string_descriptor(device_name, data);
            case 3: return usb_string_descriptor(scsi ? scsi->serial.c_str() : "1", data);
            default: return stall();
          }
        case 6: return usb_reply(data, msd_qualifier, 10);
        default: return stall();
      }
    case USB_REQ_GET_CONFIGURATION: data[0] = 1; return 1;
    default: return stall();
  }
}

// -------------------------------------------------------------------- data

void usb_msd_device_c::write_csw(uint8_t* data) {
  // Writes 13 bytes: signature, the tag of the command, the count of bytes not transferred and the
  // result. The buffer must have room for them.
  put_le32(data, CSW_SIGNATURE);
  put_le32(data + 4, tag);
  put_le32(data + 8, uint32_t(residue));
  data[12] = uint8_t(result);
}

// Moves data between the SCSI buffer and the packet, refilling the buffer
// as often as the packet needs, so that a packet across the end of one
// buffer piece completes at once.
void usb_msd_device_c::copy_data() {
  bool in = mode == MSD_MODE_DATAIN;
  // With 16 bytes left in the SCSI buffer and a 64-byte packet, the first pass copies 16 and asks
  // for more. If the refill arrives within that call, the second pass copies the other 48; if not,
  // scsi_len is 0 and the loop ends with usb_len at 48. data_len keeps the total within what the
  // wrapper announced.
  while (usb_len > 0 && scsi_len > 0 && data_len > 0) {
    int32_t n = scsi_len < usb_len ? scsi_len : usb_len;
    if (uint32_t(n) > data_len) n = int32_t(data_len);
    if (in)
      std::memcpy(usb_buf, scsi_buf, size_t(n));
    else
      std::memcpy(scsi_buf, usb_buf, size_t(n));
    // The counters are brought up to date before the refill below, because scsi_callback may run
    // inside that call, replace scsi_buf and scsi_len, and even enter copy_data again.
    usb_buf += n;
    scsi_buf += n;
    usb_len -= n;
    scsi_len -= n;
    data_len -= uint32_t(n);
    if (scsi_len == 0) {
      if (in)
        scsi->read_data(tag);
      else
        scsi->write_data(tag);
    }
  }
}

int usb_msd_device_c::handle_data(usb_packet_t* p) {
  if (!scsi) return stall();
  if (p->pid == USB_TOKEN_OUT && p->devep == 2) {
    if (mode == MSD_MODE_CBW) {
      const uint8_t* cbw = p->data;
      if (p->len != 31 || le32(cbw) != CBW_SIGNATURE) return stall();
      tag = le32(cbw + 4);
      data_len = le32(cbw + 8);
      // The length is tested first: without data, the direction bit has no meaning and the status
      // comes next.
      mode = data_len == 0 ? MSD_MODE_CSW : (cbw[12] & 0x80) ? MSD_MODE_DATAIN : MSD_MODE_DATAOUT;
      // These are set before send_command, since a command that completes inside that call stores
      // its own residue and result through scsi_callback.
      residue = 0;
      result = 0;
      scsi_len = 0;
      // The sign of the return value gives the direction: negative for data from the host,
      // positive for data to it.
      int32_t r = scsi->send_command(tag, cbw + 15, cbw[13]);
      // A command whose data runs the other way than the wrapper says moves
      // nothing: the host's data stage is padded or dropped.
      if ((mode == MSD_MODE_DATAIN && r < 0) || (mode == MSD_MODE_DATAOUT && r > 0)) {
        scsi->cancel(tag);
        residue = int32_t(data_len);
        result = 1;
      }
      // A nonzero residue means that the command is already over, either because of the direction
      // mismatch or because it ended early, so there is no data to start.
      if (residue == 0) {
        if (mode == MSD_MODE_DATAIN)
          scsi->read_data(tag);
        else if (mode == MSD_MODE_DATAOUT)
          scsi->write_data(tag);
      }
      return 31;
    }
    if (mode == MSD_MODE_DATAOUT && data_len >= uint32_t(p->len)) {
      usb_buf = p->data;
      usb_len = p->len;
      // A zero scsi_len means that the SCSI side has no buffer ready yet; the packet then waits
      // for the callback.
      if (scsi_len) copy_data();
      // The command has ended early, so the rest of the host's data is accepted and thrown away:
      // with 512 bytes outstanding, a 64-byte packet leaves 448.
      if (residue) {
        data_len -= uint32_t(usb_len);
        usb_len = 0;
      }
      // The mode is tested again because the command may have completed inside copy_data and moved
      // on to CSW already, in which case there is nothing to cancel.
      if (data_len == 0 && mode == MSD_MODE_DATAOUT) {
        scsi->cancel(tag);
        mode = MSD_MODE_CSW;
      }
      if (usb_len == 0) return p->len;
      packet = p;
      p->owner = this;
      return USB_RET_ASYNC;
    }
    return stall();
  }
  if (p->pid == USB_TOKEN_IN && p->devep == 1) {
    switch (mode) {
      case MSD_MODE_DATAOUT:
        // The host asks for the status before sending all of its data. The unsent part becomes the
        // residue and the command is abandoned.
        if (data_len) {
          if (p->len != 13) return stall();
          residue = int32_t(data_len);
          write_csw(p->data);
          scsi->cancel(tag);
          mode = MSD_MODE_CBW;
          return 13;
        }
        // All data has arrived but the command is still running, so the packet is held and
        // scsi_callback writes the status into it.
        if (p->len <= 12) return stall();
        packet = p;
        p->owner = this;
        return USB_RET_ASYNC;
      case MSD_MODE_DATAIN: {
        int32_t len = p->len < 0 ? 0 : p->len;
        // The reply is never longer than the data still owed: with 36 bytes left, a 64-byte
        // request returns 36.
        if (uint32_t(len) > data_len) len = int32_t(data_len);
        usb_buf = p->data;
        usb_len = len;
        if (scsi_len) copy_data();
        // The command delivered less than announced, so the rest of the data stage is filled with
        // zeros. The status then tells the host how much was missing.
        if (residue && usb_len) {
          std::memset(usb_buf, 0, size_t(usb_len));
          data_len -= uint32_t(usb_len);
          usb_len = 0;
        }
        if (data_len == 0 && mode == MSD_MODE_DATAIN) {
          scsi->cancel(tag);
          mode = MSD_MODE_CSW;
        }
        if (usb_len == 0) return len;
        packet = p;
        p->owner = this;
        return USB_RET_ASYNC;
      }
      case MSD_MODE_CSW:
        // The mode stays at CSW, so the status is still there for the next request that has room
        // for it.
        if (p->len < 13) return 0;
        write_csw(p->data);
        mode = MSD_MODE_CBW;
        return 13;
      default: return stall();
    }
  }
  return stall();
}

void usb_msd_device_c::scsi_callback(void* user, int reason, uint32_t, uint32_t arg) {
  usb_msd_device_c* self = static_cast<usb_msd_device_c*>(user);
  if (reason == scsi_device_t::SCSI_REASON_DATA) {
    // The arg value is the number of bytes now in the SCSI buffer. If a packet is waiting, it is
    // served at once and let go when it is full.
    self->scsi_len = int32_t(arg);
    self->scsi_buf = self->scsi->buffer();
    if (self->packet && self->usb_len) {
      self->copy_data();
      if (self->usb_len == 0) self->packet = nullptr;
    }
    return;
  }
  // From here on the command has ended. The bytes not moved are fixed as the residue, which stays
  // the same while data_len goes on falling during padding.
  self->residue = int32_t(self->data_len);
  self->result = arg != 0;
  if (self->packet) {
    if (self->residue == 0 && self->mode == MSD_MODE_DATAOUT) {
      self->write_csw(self->packet->data);
      self->mode = MSD_MODE_CBW;
    } else if (self->residue) {
      // With 480 bytes missing and 64 open in the waiting packet, those 64 become zeros and
      // data_len drops to 416. The mode stays in the data stage until later packets bring it to 0.
      if (self->mode == MSD_MODE_DATAIN && self->usb_len > 0)
        std::memset(self->usb_buf, 0, size_t(self->usb_len));
      self->data_len -= uint32_t(self->usb_len);
      self->usb_len = 0;
      if (self->data_len == 0) self->mode = MSD_MODE_CSW;
    }
    self->packet = nullptr;
  } else if (self->residue == 0 && self->mode != MSD_MODE_CBW) {
    // Reached only when no data is owed. With a residue left, the data stage continues, so that
    // handle_data can pad or drop the rest.
    self->mode = MSD_MODE_CSW;
  }
}

// ------------------------------------------------------------ CD-ROM media

void usb_msd_device_c::set_medium(bool insert) {
  if (!cdrom || !scsi) return;
  if (insert) {
    const char* p = sim_interface->lookup_param_string("path", options)->getptr();
    // The result of the insertion replaces the request, so a disc that cannot be opened is
    // reported to the SCSI device as absent.
    insert = cdrom->insert_cdrom(p);
  } else {
    cdrom->eject_cdrom();
  }
  scsi->media_changed(insert);
}

const char* usb_msd_device_c::cd_param_string_handler(qz_param_string_c* param, int set,
                                                      const char*, const char* value, int) {
  if (!set) return value;
  usb_msd_device_c* self = cdrom_of(param);
  if (!self) return value;
  qz_param_num_c* status = sim_interface->lookup_param_num("status", self->options);
  if (real_path(value)) {
    self->path = value;
    // A new disc goes in only when the user sets the status again.
    if (self->scsi && self->scsi->inserted) {
      // The eject comes before the status change, so that the SCSI device already reports no disc
      // when the status option is set to 0.
      self->set_medium(false);
      status->set(0);
    }
  } else if (status->get()) {
    status->set(0);
  }
  return value;
}

int64_t usb_msd_device_c::cd_param_handler(qz_param_c* param, int set, int64_t value) {
  if (!set) return value;
  usb_msd_device_c* self = cdrom_of(param);
  if (!self) return value;
  const char* p = sim_interface->lookup_param_string("path", self->options)->getptr();
  // A disc is wanted only with a usable path. Setting the status to 1 while the path is "none"
  // gives false, and the option is put back to 0 below.
  bool want = value == 1 && real_path(p);
  if (self->scsi && want != self->scsi->inserted) {
    self->set_medium(want);
    // The insertion may fail, so the state is read back and the option shows what really happened.
    if (want && !self->scsi->inserted) want = false;
  }
  if ((value != 0) != want) static_cast<qz_param_num_c*>(param)->set(want ? 1 : 0);
  return want ? 1 : 0;
}

// ------------------------------------------------------------- saved state

void usb_msd_device_c::register_state_specific(qz_list_c* parent) {
  qz_state_list_c s(parent, "s", "USB MSD Device State");
  // The counters are saved, but not the buffer pointers or the waiting packet, which are addresses
  // in this process.
  s.dec("mode", &mode)
      .dec("scsi_len", &scsi_len)
      .dec("usb_len", &usb_len)
      .dec("data_len", &data_len)
      .dec("residue", &residue)
      .dec("tag", &tag)
      .dec("result", &result);
  state_list = parent;
  if (scsi) scsi->register_state(parent);
}
