// The ATA controller's set-up from the options, the BIOS's disk bytes in
// CMOS, reset, saved state, the CD-ROM media interface and the i/o light.
// The registers and commands are in ata_commands.cpp, the ATAPI packet in
// atapi.cpp.
#include "devices/storage/hard_drive.h"

#include <cstdio>
#include <cstring>

#include "devices/storage/cdrom.h"
#include "devices/storage/images/image.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "ui/gui.h"

// Sets up the ATA channels and their disks and CD-ROM drives from the option tree, then keeps
// options, CMOS and drive state in step. init() reads each channel's resources, claims ports and
// interrupts, builds the drives, and only then writes the CMOS disk bytes, because geometry
// detection may have changed the options they are computed from. A drive's device_kind decides
// whether later code treats it as present. Media changes go through handles that number the drives
// across channels, and one shared timer puts out the activity lights. After a restore, buffer
// indices are clamped before use.
qz_hard_drive_c* the_hard_drive = nullptr;

namespace {

qz_devmodel_c* create_hard_drive() { return new qz_hard_drive_c(); }
// Constructing this static object hands the factory over during static initialisation, so nothing
// has to call create_hard_drive by name.
const device_factory_registration registration(DEV_HARD_DRIVE, create_hard_drive);

const uint8_t ERROR_RECOVERY_PAGE[8] = {0x01, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
constexpr uint32_t IO_LIGHT_USEC = 100000;
// A light stays on for about 5 periods of 100000 microseconds, half a second, after the drive's
// last activity.
constexpr int32_t IO_LIGHT_PERIODS = 5;

// The first three codes fit the two bits per drive that CMOS has for them. AUTO does not, so
// translation_code() has to resolve it first.
enum { TRANSLATION_NONE = 0, TRANSLATION_LBA = 1, TRANSLATION_LARGE = 2, TRANSLATION_AUTO = 4 };

// The format "ata.%u.%s" with 1 and "slave" looks up "ata.1.slave". A format with only the channel
// number ignores the extra drive argument. The finished path must fit in 32 bytes including its
// terminator.
qz_list_c* option_list(const char* format, unsigned channel, const char* drive = "") {
  char path[32];
  std::snprintf(path, sizeof(path), format, channel, drive);
  return static_cast<qz_list_c*>(sim_interface->lookup_param(path));
}

// The lookup result is dereferenced at once, so the name must exist in the list and be a numeric
// option.
int64_t option_num(qz_list_c* list, const char* name) {
  return sim_interface->lookup_param_num(name, list)->get();
}

const char* option_text(qz_list_c* list, const char* name) {
  return sim_interface->lookup_param_string(name, list)->getptr();
}

void set_option_num(qz_list_c* list, const char* name, int64_t value) {
  sim_interface->lookup_param_num(name, list)->set(value);
}

// Indexed like the drives array of a channel: 0 is the master, 1 the slave.
const char* const DRIVE_LIST[2] = {"master", "slave"};

// The translation code that CMOS gives the BIOS for a disk.
unsigned translation_code(qz_list_c* options) {
  int64_t code = option_num(options, "translation");
  // An explicit choice passes through unchanged; only AUTO is worked out from the geometry.
  if (code != TRANSLATION_AUTO) return unsigned(code);
  uint32_t cylinders = uint16_t(option_num(options, "cylinders"));
  uint32_t heads = uint16_t(option_num(options, "heads"));
  uint32_t spt = uint16_t(option_num(options, "spt"));
  // These are the BIOS's own cylinder, head and sector limits, so such a disk needs no
  // translation.
  if (cylinders <= 1024 && heads <= 16 && spt <= 63) return TRANSLATION_NONE;
  // 4096 cylinders with 16 heads give 65536, within 0x20000, so LARGE; 16383 with 16 give 262128,
  // so LBA. Both factors were cut to 16 bits, so the product cannot overflow.
  if (cylinders * heads <= 0x20000) return TRANSLATION_LARGE;
  return TRANSLATION_LBA;
}

bool geometry_from_image(int mode) {
  return mode == IMAGE_MODE_VMWARE3 || mode == IMAGE_MODE_VMWARE4;
}

}  // namespace

// All channels start zeroed, so every drive begins without an image until init() runs.
qz_hard_drive_c::qz_hard_drive_c() : channels(), io_light_timer(TIMER_NONE), cdrom_count(0) {
  set_prefix("HD");
  // The page belongs to the drive, not to its controller registers, so it survives init()
  // replacing the controller structure.
  for (ata_channel_t& ch : channels)
    for (ata_drive_t& d : ch.drives) std::memcpy(d.error_recovery_page, ERROR_RECOVERY_PAGE, 8);
  the_hard_drive = this;
}

qz_hard_drive_c::~qz_hard_drive_c() {
  // A drive whose image failed to open had its pointer reset in init_disk(), so only opened images
  // are closed here.
  for (ata_channel_t& ch : channels)
    for (ata_drive_t& d : ch.drives)
      if (d.image) d.image->close();
  // The global is cleared only if it still points here, so destroying an older instance does not
  // unhook a newer one.
  if (the_hard_drive == this) the_hard_drive = nullptr;
}

// ------------------------------------------------------------------ set-up

void qz_hard_drive_c::init() {
  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    ata_channel_t& ch = channels[c];
    qz_list_c* resources = option_list("ata.%u.resources", c);
    // A disabled channel keeps zero addresses and interrupt; the later steps take zero to mean
    // that there is nothing to claim or register.
    ch.ioaddr1 = ch.ioaddr2 = 0;
    ch.irq = 0;
    if (option_num(resources, "enabled")) {
      ch.ioaddr1 = uint16_t(option_num(resources, "ioaddr1"));
      ch.ioaddr2 = uint16_t(option_num(resources, "ioaddr2"));
      ch.irq = uint8_t(option_num(resources, "irq"));
      // An enabled channel needs all three values, since zero in any of them would read as absent
      // below.
      if (!ch.ioaddr1 || !ch.ioaddr2 || !ch.irq)
        panic("incoherency for ata channel %d: io1=0x%x, io2=%x, irq=%d", int(c), ch.ioaddr1,
              ch.ioaddr2, ch.irq);
    }
  }

  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    ata_channel_t& ch = channels[c];
    char name[8];
    std::snprintf(name, sizeof(name), "ATA%u", c);
    if (ch.irq) device_hub.claim_irq(ch.irq, name);
    if (ch.ioaddr1) {
      // The base port is registered apart from the seven after it because its last argument
      // differs. With ioaddr1 at 0x1F0 the range below covers 0x1F1 to 0x1F7.
      device_hub.add_io_read_handler(this, read_handler, ch.ioaddr1, name, 6);
      device_hub.add_io_write_handler(this, write_handler, ch.ioaddr1, name, 6);
      device_hub.add_io_read_range(this, read_handler, ch.ioaddr1 + 1u, ch.ioaddr1 + 7u, name, 1);
      device_hub.add_io_write_range(this, write_handler, ch.ioaddr1 + 1u, ch.ioaddr1 + 7u, name,
                                    1);
    }
    // At 0x3F0 the floppy controller owns the two ports and forwards them.
    if (ch.ioaddr2 && ch.ioaddr2 != 0x3F0) {
      // Only offsets 6 and 7 are claimed: an ioaddr2 of 0x370 gives ports 0x376 and 0x377.
      device_hub.add_io_read_range(this, read_handler, ch.ioaddr2 + 6u, ch.ioaddr2 + 7u, name, 1);
      device_hub.add_io_write_range(this, write_handler, ch.ioaddr2 + 6u, ch.ioaddr2 + 7u, name,
                                    1);
    }
    ch.drive_select = 0;
  }

  // Counting restarts here so that a repeated init() numbers the CD-ROM drives from 1 again.
  cdrom_count = 0;
  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    for (unsigned d = 0; d < 2; d++) {
      ata_drive_t& drive = channels[c].drives[d];
      ata_controller_t& ctrl = drive.controller;
      // Clears every register and flag left from earlier use; the ones and the ready bits set next
      // are the state an ATA device shows after reset.
      ctrl = ata_controller_t{};
      ctrl.status.drive_ready = true;
      ctrl.status.seek_complete = true;
      ctrl.error_register = 1;
      ctrl.sector_count = 1;
      ctrl.sector_no = 1;
      // Stays DEVICE_NONE unless init_disk() or init_cdrom() gets far enough to change it.
      drive.device_kind = DEVICE_NONE;
      // A negative item means that no light is assigned, and the light code then leaves the GUI
      // alone.
      drive.status_item = -1;
      drive.io_light_countdown = 0;
      qz_list_c* options = option_list("ata.%u.%s", c, DRIVE_LIST[d]);
      if (!option_num(options, "present")) continue;
      // The format pads with spaces and cuts at 40 characters, the fixed length of the ATA model
      // field.
      std::snprintf(drive.model_text, sizeof(drive.model_text), "%-40.40s",
                    option_text(options, "model"));
      if (option_num(options, "type") == 0)
        init_disk(c, d, options);
      else
        init_cdrom(c, d, options);
    }
  }

  // With a CMOS image in use, its stored bytes are kept instead of being overwritten from the
  // options.
  if (!sim_interface->lookup_param_bool("clock_cmos.cmosimage.enabled")->get())
    write_cmos_disk_bytes();

  // The timer is registered once; a repeated init() reuses the existing one.
  if (io_light_timer == TIMER_NONE)
    io_light_timer =
        pc_system.add_timer_ticks(this, io_light_timer_handler,
                                  uint64_t(pc_system.ticks_per_usec * IO_LIGHT_USEC), false, false,
                                  "HD/CD i/o light");
}

// A disk whose image cannot be made or opened stays absent: a drive without
// an image must not be used.
void qz_hard_drive_c::init_disk(unsigned c, unsigned d, qz_list_c* options) {
  ata_drive_t& drive = channels[c].drives[d];
  int cd = int(c), dd = int(d);
  uint32_t cylinders = uint32_t(option_num(options, "cylinders"));
  uint32_t heads = uint32_t(option_num(options, "heads"));
  uint32_t spt = uint32_t(option_num(options, "spt"));
  // The cast makes the whole product 64-bit, as disks over 4 GiB would overflow 32 bits. 1024
  // cylinders, 16 heads and 63 sectors give 528482304 bytes.
  uint64_t specified = uint64_t(cylinders) * heads * spt * 512;
  int mode = int(option_num(options, "mode"));
  const char* path = option_text(options, "path");
  drive.image.reset(create_disk_image(mode, option_text(options, "journal"), this, cd, dd, path));
  if (!drive.image) return;
  // Zero cylinders in the options ask for detection from the image's size.
  bool detect = cylinders == 0 || geometry_from_image(mode);
  // The VMware images bring their own geometry.
  if (!geometry_from_image(mode) && (heads == 0 || spt == 0)) {
    panic("ata%d-%d cannot have zero heads, or sectors/track", cd, dd);
    // If panic() returns, this keeps the division by heads and sectors below from running with a
    // zero divisor.
    detect = false;
  }
  // The geometry from the options goes in before open(); for the VMware modes it is read back
  // afterwards.
  drive.image->cylinders = cylinders;
  drive.image->heads = heads;
  drive.image->sectors = spt;
  if (drive.image->open(path) < 0) {
    panic("ata%d-%d: could not open hard drive image file '%s'", cd, dd, path);
    // Dropping the image leaves the drive absent and spares the destructor from closing something
    // that never opened.
    drive.image.reset();
    return;
  }
  device_image_t& image = *drive.image;
  if (image.hd_size != 0) {
    if (detect && geometry_from_image(mode)) {
      // Writing the geometry back lets the CMOS code, which reads the options, see the real
      // values.
      set_option_num(options, "cylinders", image.cylinders);
      set_option_num(options, "heads", image.heads);
      set_option_num(options, "spt", image.sectors);
    } else if (detect) {
      // 528482304 bytes with 16 heads and 63 sectors give 528482304 / 516096 = 1024 cylinders. A
      // size that is no whole number of cylinders fails the check that follows.
      image.cylinders = uint32_t(image.hd_size / (uint64_t(heads) * spt * 512));
      if (uint64_t(image.cylinders) * heads * spt * 512 != image.hd_size)
        panic("ata%d-%d: geometry autodetection failed", cd, dd);
      set_option_num(options, "cylinders", image.cylinders);
    } else if (image.hd_size != specified) {
      panic("ata%d-%d disk size doesn't match specified geometry", cd, dd);
      image.hd_size = specified;
    }
  } else if (detect) {
    panic("ata%d-%d image doesn't support geometry detection", cd, dd);
  }
  // Set last, so the early returns above leave the drive as DEVICE_NONE.
  drive.device_kind = DEVICE_DISK;
}

void qz_hard_drive_c::init_cdrom(unsigned c, unsigned d, qz_list_c* options) {
  ata_drive_t& drive = channels[c].drives[d];
  qz_list_c* runtime = static_cast<qz_list_c*>(sim_interface->lookup_param("menu.runtime.cdrom"));
  // The drive's options join the runtime menu because the medium can be changed while the machine
  // runs.
  runtime->add(options);
  runtime->set_options(10);
  options->set_runtime_param(1);
  qz_param_string_c* path = sim_interface->lookup_param_string("path", options);
  qz_param_num_c* status = sim_interface->lookup_param_num("status", options);
  path->set_runtime_param(1);
  status->set_runtime_param(1);
  drive.device_kind = DEVICE_CDROM;
  drive.cdrom_locked = false;
  drive.sense = ata_sense_t{};
  cdrom_count++;
  // The count was raised just before, so the first CD-ROM drive gets the character '1'.
  drive.cd_ordinal = char('0' + cdrom_count);
  drive.cd = std::make_unique<cdrom_interface>(path->getptr());
  drive.media_present = false;
  if (status->get()) {
    if (drive.cd->insert_cdrom()) {
      drive.media_present = true;
      drive.capacity_blocks = drive.cd->capacity();
    } else {
      // Turning the option off after a failed insert keeps it in agreement with media_present.
      status->set(0);
    }
  }
}

void qz_hard_drive_c::write_cmos_disk_bytes() {
  qz_cmos_stub_c* cmos = device_hub.dev_cmos;
  const ata_drive_t* drives = channels[0].drives;
  // Cleared first, then each disk of channel 0 fills its own half with F: two disks give 0xFF, a
  // slave alone 0x0F.
  cmos->set_reg(0x12, 0);
  static const struct {
    uint8_t type, cylinders, heads, control, spt;
  } reg[2] = {{0x19, 0x1B, 0x1D, 0x20, 0x23}, {0x1A, 0x24, 0x26, 0x29, 0x2C}};
  for (unsigned d = 0; d < 2; d++) {
    if (drives[d].device_kind != DEVICE_DISK) continue;
    qz_list_c* options = option_list("ata.%u.%s", 0, DRIVE_LIST[d]);
    // Taken from the options, where init_disk() has stored any detected geometry.
    uint16_t cylinders = uint16_t(option_num(options, "cylinders"));
    uint8_t heads = uint8_t(option_num(options, "heads"));
    uint8_t old = cmos->get_reg(0x12);
    cmos->set_reg(0x12, d == 0 ? uint8_t((old & 0x0F) | 0xF0) : uint8_t((old & 0xF0) | 0x0F));
    cmos->set_reg(reg[d].type, 0x2F);  // user-defined type 47
    // Low byte first: 1024 cylinders, 0x0400, are stored as 0x00 and then 0x04.
    cmos->set_reg(reg[d].cylinders, uint8_t(cylinders));
    cmos->set_reg(reg[d].cylinders + 1u, uint8_t(cylinders >> 8));
    cmos->set_reg(reg[d].heads, heads);
    cmos->set_reg(reg[d].heads + 1u, 0xFF);
    cmos->set_reg(reg[d].heads + 2u, 0xFF);
    uint8_t control = d == 0 ? 0xC0 : 0x00;
    cmos->set_reg(reg[d].control, heads > 8 ? uint8_t(control | (d == 0 ? 0x08 : 0x80)) : control);
    // The landing zone is the cylinder count again.
    cmos->set_reg(reg[d].control + 1u, uint8_t(cylinders));
    cmos->set_reg(reg[d].control + 2u, uint8_t(cylinders >> 8));
    cmos->set_reg(reg[d].spt, uint8_t(option_num(options, "spt")));
  }

  // Both bytes must start at zero because the loop ORs each disk's code into them.
  cmos->set_reg(0x39, 0);
  cmos->set_reg(0x3A, 0);
  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    for (unsigned d = 0; d < 2; d++) {
      if (channels[c].drives[d].device_kind != DEVICE_DISK) continue;
      unsigned code = translation_code(option_list("ata.%u.%s", c, DRIVE_LIST[d]));
      // Two bits per drive, four drives per byte: the slave of channel 1 lands in 0x39 at shift 6,
      // the master of channel 2 in 0x3A at shift 0.
      unsigned reg39 = 0x39 + c / 2, shift = (c % 2) * 4 + d * 2;
      cmos->set_reg(reg39, uint8_t(cmos->get_reg(reg39) | (code << shift)));
    }
  }

  qz_list_c* boot = static_cast<qz_list_c*>(sim_interface->lookup_param("boot_params"));
  int64_t boot1 = option_num(boot, "boot_drive1");
  int64_t boot2 = option_num(boot, "boot_drive2");
  int64_t boot3 = option_num(boot, "boot_drive3");
  uint8_t r2d = cmos->get_reg(0x2D);
  // Only bit 5 changes; the register's other bits are kept.
  cmos->set_reg(0x2D, boot1 == 1 ? uint8_t(r2d | 0x20) : uint8_t(r2d & ~0x20));
  // The second boot choice takes the high half and the first the low half: 3 and 2 give 0x32.
  cmos->set_reg(0x3D, uint8_t(boot2 * 16 + boot1));
  cmos->set_reg(0x38, uint8_t(boot3 * 16 + (option_num(boot, "floppy_sig_check") ? 1 : 0)));
}

// Only the interrupt lines are dropped; drive registers, images and media stay as they are.
void qz_hard_drive_c::reset(unsigned) {
  for (const ata_channel_t& ch : channels)
    if (ch.irq) device_hub.dev_pic->lower_irq(ch.irq);
}

// ---------------------------------------------------------------- handles

uint32_t qz_hard_drive_c::get_device_handle(uint8_t channel, uint8_t drive) {
  // The slave of channel 1 has handle 3. The value 8, one past the last handle, stands for no
  // drive.
  return channel < ATA_CHANNELS && drive < 2 ? channel * 2u + drive : 8;
}

uint32_t qz_hard_drive_c::get_first_cd_handle() {
  for (unsigned handle = 0; handle < 8; handle++)
    if (channels[handle / 2].drives[handle % 2].device_kind == DEVICE_CDROM) return handle;
  return 8;
}

unsigned qz_hard_drive_c::get_cd_media_status(uint32_t handle) {
  return handle < 8 && channels[handle / 2].drives[handle % 2].media_present ? 1 : 0;
}

// A locked medium stays in; its status option says so again, since the
// option changed before the request came here.
unsigned qz_hard_drive_c::set_cd_media_status(uint32_t handle, unsigned status) {
  if (handle >= 8) return 0;
  unsigned channel = handle / 2;
  ata_drive_t& drive = channels[channel].drives[handle % 2];
  // A request for the state already reached changes nothing and raises no interrupt. This test
  // comes before the one for the drive's kind.
  if ((status != 0) == drive.media_present) return status;
  if (drive.device_kind != DEVICE_CDROM) return 0;
  qz_list_c* options = option_list("ata.%u.%s", channel, DRIVE_LIST[handle % 2]);
  qz_param_num_c* option = sim_interface->lookup_param_num("status", options);
  if (status) {
    // The path is read from the options again, so an image chosen since the last insert is used.
    if (drive.cd->insert_cdrom(option_text(options, "path"))) {
      drive.media_present = true;
      drive.capacity_blocks = drive.cd->capacity();
      option->set(1);
      // The sense data and the interrupt below tell the guest that the medium has changed.
      drive.sense.sense_key = 6;  // UNIT ATTENTION
      drive.sense.asc = 0x28;     // not ready to ready change
      drive.sense.ascq = 0;
      raise_channel_irq(channel);
      return 1;
    }
    drive.media_present = false;
    option->set(0);
    return 0;
  }
  if (drive.cdrom_locked) {
    info("ata%u-%u: the guest has locked the CD-ROM tray; the medium stays in", channel,
         handle % 2);
    option->set(1);
    return 1;
  }
  drive.cd->eject_cdrom();
  drive.media_present = false;
  option->set(0);
  return 0;
}

// Acts on the channel's selected drive, which must be a CD-ROM because only init_cdrom() creates
// cd. The lock is not looked at here.
void qz_hard_drive_c::eject_medium(unsigned channel) {
  ata_channel_t& ch = channels[channel];
  ata_drive_t& drive = ch.drives[ch.drive_select];
  drive.cd->eject_cdrom();
  drive.media_present = false;
  qz_list_c* options = option_list("ata.%u.%s", channel, DRIVE_LIST[ch.drive_select]);
  sim_interface->lookup_param_num("status", options)->set(0);
  if (current_gui) current_gui->refresh_drive_buttons();
}

// ---------------------------------------------------------------- i/o light

void qz_hard_drive_c::light_drive(ata_drive_t& drive, bool write) {
  // The GUI is told only when the light goes from off to on; further activity just refills the
  // countdown.
  if (drive.io_light_countdown == 0 && drive.status_item >= 0 && current_gui)
    current_gui->set_status_item(drive.status_item, 1, write ? 1 : 0);
  drive.io_light_countdown = IO_LIGHT_PERIODS;
  pc_system.arm_timer_usec(io_light_timer, IO_LIGHT_USEC, false);
}

void qz_hard_drive_c::io_light_timer_handler(void* owner) {
  qz_hard_drive_c* self = static_cast<qz_hard_drive_c*>(owner);
  bool lit = false;
  for (ata_channel_t& ch : self->channels) {
    for (ata_drive_t& drive : ch.drives) {
      // Drives whose light is already off are skipped, so the countdown never goes below zero.
      if (drive.io_light_countdown <= 0) continue;
      if (--drive.io_light_countdown == 0) {
        if (drive.status_item >= 0 && current_gui)
          current_gui->set_status_item(drive.status_item, 0, 0);
      } else {
        lit = true;
      }
    }
  }
  // The timer is armed again only while some light is still on; otherwise it rests until
  // light_drive() starts it.
  if (lit) pc_system.arm_timer_usec(self->io_light_timer, IO_LIGHT_USEC, false);
}

// ------------------------------------------------------------- saved state

// Both drives of a channel present: the slave's list gets a name of its
// own, and a channel's only drive keeps the name of the channel's number.
void qz_hard_drive_c::register_state() {
  qz_state_list_c list("hard_drive", "Hard Drive State");
  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    ata_channel_t& ch = channels[c];
    qz_state_list_c cl = list.list(state_index_name("%u", c));
    bool both = ch.drives[0].device_kind != DEVICE_NONE && ch.drives[1].device_kind != DEVICE_NONE;
    for (unsigned d = 0; d < 2; d++) {
      ata_drive_t& drive = ch.drives[d];
      // Absent drives are left out, so the saved layout depends on the configuration and init()
      // must have set the drive kinds first.
      if (drive.device_kind == DEVICE_NONE) continue;
      ata_controller_t& ctrl = drive.controller;
      // With both drives on channel 0 the names are "drive0" and "drive0_slave"; a slave alone is
      // "drive0".
      qz_state_list_c dl = cl.list(state_index_name(both && d == 1 ? "drive%u_slave" : "drive%u", c));
      dl.bytes("buffer", ctrl.buffer, 8192);
      dl.list("status")
          .flag("busy", &ctrl.status.busy)
          .flag("drive_ready", &ctrl.status.drive_ready)
          .flag("write_fault", &ctrl.status.write_fault)
          .flag("seek_complete", &ctrl.status.seek_complete)
          .flag("drq", &ctrl.status.drq)
          .flag("corrected_data", &ctrl.status.corrected_data)
          .flag("index_pulse", &ctrl.status.index_pulse)
          .dec("index_pulse_count", &ctrl.status.index_pulse_count)
          .flag("err", &ctrl.status.err);
      dl.hex("error_register", &ctrl.error_register)
          .hex("head_no", &ctrl.head_no)
          .hex("sector_count", &ctrl.sector_count)
          .hex("sector_no", &ctrl.sector_no)
          .hex("cylinder_no", &ctrl.cylinder_no)
          .hex("buffer_size", &ctrl.buffer_size)
          .hex("buffer_index", &ctrl.buffer_index)
          .hex("drq_index", &ctrl.drq_index)
          .hex("current_command", &ctrl.current_command)
          .hex("multiple_sectors", &ctrl.multiple_sectors)
          .hex("lba_mode", &ctrl.lba_mode)
          .flag("packet_dma", &ctrl.packet_dma)
          .hex("control_reset", &ctrl.control_reset)
          .hex("control_disable_irq", &ctrl.control_disable_irq)
          .hex("reset_in_progress", &ctrl.reset_in_progress)
          .hex("features", &ctrl.features)
          .hex("mdma_mode", &ctrl.mdma_mode)
          .hex("udma_mode", &ctrl.udma_mode)
          .hex("hob_feature", &ctrl.hob_feature)
          .hex("hob_nsector", &ctrl.hob_nsector)
          .hex("hob_sector", &ctrl.hob_sector)
          .hex("hob_lcyl", &ctrl.hob_lcyl)
          .hex("hob_hcyl", &ctrl.hob_hcyl)
          .hex("num_sectors", &ctrl.num_sectors)
          .flag("cdrom_locked", &drive.cdrom_locked);
    }
    cl.dec("drive_select", &ch.drive_select);
  }
}

// A state file is text that anyone can edit: indices that address the
// buffer are brought back inside it.
void qz_hard_drive_c::after_restore() {
  for (ata_channel_t& ch : channels) {
    // The value indexes a two-element array, so only its lowest bit is kept.
    ch.drive_select &= 1;
    for (ata_drive_t& drive : ch.drives) {
      ata_controller_t& ctrl = drive.controller;
      // The size has to be limited first, because the two indices below are limited against it. An
      // index may equal the size, which is the position just past the last byte.
      if (ctrl.buffer_size > ATA_BUFFER_SIZE) ctrl.buffer_size = ATA_BUFFER_SIZE;
      if (ctrl.buffer_index > ctrl.buffer_size) ctrl.buffer_index = ctrl.buffer_size;
      if (ctrl.drq_index > ctrl.buffer_size) ctrl.drq_index = ctrl.buffer_size;
      if (ctrl.multiple_sectors > 16) ctrl.multiple_sectors = 16;
    }
  }
}
