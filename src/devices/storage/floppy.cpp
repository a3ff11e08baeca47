/*
 * Emulates a PC floppy controller on ports 0x3F2 to 0x3F7, with two drives backed by image files.
 * Command bytes written to 0x3F5 collect in command[], and the last one runs floppy_command(),
 * which answers at once or arms the single timer; timer() then carries on according to
 * pending_command. Sector data passes through floppy_buffer one byte at a time, over DMA or port
 * 0x3F5, and floppy_xfer() moves whole sectors between buffer and image. Reading the last result
 * byte returns the controller to idle, which clears pending_command as the next command expects.
 */
#include "devices/storage/floppy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/devices.h"
#include "framework/options.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "host/file.h"
#include "ui/gui.h"

// The DMA callbacks are static functions that get only a data pointer, so they find the controller
// through this. The constructor sets it and the destructor clears it.
qz_floppy_ctrl_c* the_floppy_ctrl = nullptr;

namespace {

qz_devmodel_c* create_floppy() { return new qz_floppy_ctrl_c(); }
// Constructing this object during static initialisation makes create_floppy() known under
// DEV_FLOPPY, so nothing has to call this code by name.
const device_factory_registration registration(DEV_FLOPPY, create_floppy);

const char OWNER[] = "Floppy Drive";
constexpr unsigned IRQ = 6;
constexpr unsigned DMA_CHANNEL = 2;
constexpr uint32_t RESET_USEC = 250;

// The media the controller reads, with the drive kinds (1 << (devtype - 1))
// that take each.
struct media_geometry_t {
  // drive_mask is tested against device_type[], which has a single bit set: a devtype of 4 gives 1
  // << 3 = 0x08, which the 1.44M mask 0x18 accepts and the 2.88M mask 0x10 does not.
  unsigned type, tracks, heads, spt;
  uint8_t drive_mask;
};
const media_geometry_t media_geometries[] = {
    {FLOPPY_TYPE_160K, 40, 1, 8, 0x03},  {FLOPPY_TYPE_180K, 40, 1, 9, 0x03},
    {FLOPPY_TYPE_320K, 40, 2, 8, 0x03},  {FLOPPY_TYPE_360K, 40, 2, 9, 0x03},
    {FLOPPY_TYPE_720K, 80, 2, 9, 0x1F},  {FLOPPY_TYPE_1_2M, 80, 2, 15, 0x02},
    {FLOPPY_TYPE_1_44M, 80, 2, 18, 0x18}, {FLOPPY_TYPE_2_88M, 80, 2, 36, 0x10},
};

const media_geometry_t* geometry_of(unsigned type) {
  for (const media_geometry_t& g : media_geometries)
    if (g.type == type) return &g;
  return nullptr;
}

// Kilobits per second of each data rate.
const unsigned data_rates[4] = {500, 300, 250, 1000};

// Bytes of each command, its first byte included.
uint8_t command_length(uint8_t command) {
  // The count decides when write_port() runs the command. An invalid byte gets length 1, so it
  // runs at once and is answered with an error status instead of waiting for parameters.
  switch (command) {
    case 0x03: return 3;  // SPECIFY
    case 0x04: return 2;  // SENSE DRIVE STATUS
    case 0x07: return 2;  // RECALIBRATE
    case 0x08: return 1;  // SENSE INTERRUPT STATUS
    case 0x0F: return 3;  // SEEK
    case 0x12: return 2;  // PERPENDICULAR MODE
    case 0x13: return 4;  // CONFIGURE
    case 0x4A: return 2;  // READ ID
    case 0x45: case 0xC5: return 9;  // WRITE DATA
    case 0x46: case 0x66: case 0xC6: case 0xE6: return 9;  // READ DATA
    case 0x4D: return 6;  // FORMAT TRACK
    default: return 1;    // DUMPREG, VERSION, UNLOCK, LOCK and the invalid ones
  }
}

bool is_read_write(uint8_t command) {
  // The mask drops bits 7, 5 and 4, so variants share one test: 0xC5 becomes 0x45 and 0xE6 becomes
  // 0x46.
  return (command & 0x4F) == 0x45 || (command & 0x4F) == 0x46;
}

qz_list_c* drive_options(unsigned drive) {
  return static_cast<qz_list_c*>(sim_interface->lookup_param(drive ? "floppy.1" : "floppy.0"));
}

qz_param_num_c* drive_option(unsigned drive, const char* name) {
  return sim_interface->lookup_param_num(name, drive_options(drive));
}

}  // namespace

qz_floppy_ctrl_c::qz_floppy_ctrl_c()
    : data_rate(0),
      command(),
      command_index(0),
      command_size(0),
      command_complete(true),
      pending_command(0),
      multi_track(false),
      pending_irq(false),
      reset_sensei(0),
      format_count(0),
      format_fillbyte(0),
      result(),
      result_index(0),
      result_size(0),
      DOR(0),
      TDR(0),
      cylinder(),
      head(),
      sector(),
      eot(),
      TC(false),
      main_status_reg(0),
      status_reg0(0),
      status_reg1(0),
      status_reg2(0),
      status_reg3(0),
      media(),
      floppy_buffer_index(0),
      floppy_buffer(),
      media_present(),
      device_type(),
      DIR(),
      lock(false),
      SRT(0),
      HUT(0),
      HLT(0),
      config(0),
      pretrk(0),
      perp_mode(0),
      floppy_timer_index(TIMER_NONE),
      status_items{-1, -1},
      files(&host::native_files()) {
  set_prefix("FDD");
  // The value-initialised fd is 0, which could be a real descriptor. It must be -1 before init()
  // calls close_media(), or that would close a file this class never opened.
  for (floppy_media_t& m : media) m.fd = -1;
  the_floppy_ctrl = this;
}

qz_floppy_ctrl_c::~qz_floppy_ctrl_c() {
  for (floppy_media_t& m : media) close_media(m);
  // The pointer is cleared only if it still refers to this object, so a controller constructed
  // later stays registered.
  if (the_floppy_ctrl == this) the_floppy_ctrl = nullptr;
}

// ------------------------------------------------------------------ set-up

void qz_floppy_ctrl_c::init() {
  device_hub.dev_dma->registerDMA8Channel(DMA_CHANNEL, floppy_dma_read, floppy_dma_write, OWNER);
  device_hub.claim_irq(IRQ, OWNER);
  device_hub.add_io_read_range(this, read_handler, 0x3F2, 0x3F7, OWNER, 1);
  device_hub.add_io_write_range(this, write_handler, 0x3F2, 0x3F7, OWNER, 1);

  unsigned drives = 0;
  for (unsigned d = 0; d < 4; d++) {
    // init() may run again, so images left open by an earlier run are closed before the entries
    // are overwritten; otherwise their descriptors would be lost.
    close_media(media[d]);
    media[d] = floppy_media_t{-1, 0, 0, 0, 0, FLOPPY_TYPE_NONE, false};
    media_present[d] = false;
    device_type[d] = 0;
  }
  uint8_t devtypes[2] = {0, 0};
  for (unsigned d = 0; d < 2; d++) {
    devtypes[d] = uint8_t(drive_option(d, "devtype")->get());
    status_items[d] = -1;
    if (devtypes[d] == 0) continue;
    drives++;
    // From here on the drive kind is a single bit, and 0 means no drive: devtype 1 gives 0x01,
    // devtype 5 gives 0x10.
    device_type[d] = uint8_t(1u << (devtypes[d] - 1));
    unsigned type = unsigned(drive_option(d, "type")->get());
    qz_param_num_c* status = drive_option(d, "status");
    if (type != FLOPPY_TYPE_NONE && status->get()) {
      const char* path = sim_interface->lookup_param_string("path", drive_options(d))->getptr();
      if (open_floppy_media(media[d], device_type[d], type, path))
        media_present[d] = true;
      else
        status->set(0);
    }
  }

  qz_cmos_stub_c* cmos = device_hub.dev_cmos;
  // One nibble for each drive, the first in the high half: devtypes 4 and 2 store 0x42.
  cmos->set_reg(0x10, uint8_t(devtypes[0] << 4 | devtypes[1]));
  // Bits 7, 6 and 0 are cleared and rebuilt from the drive count, the rest are kept. One drive
  // sets 0x01, two set 0x41, and none leaves all three clear.
  uint8_t equipment = cmos->get_reg(0x14) & 0x3E;
  if (drives > 0) equipment = uint8_t(equipment | (drives - 1) << 6 | 1);
  cmos->set_reg(0x14, equipment);

  // The timer is registered only once, however often init() runs; later code arms this same index
  // again with the delay it needs.
  if (floppy_timer_index == TIMER_NONE)
    floppy_timer_index =
        pc_system.add_timer_ticks(this, timer_handler,
                                  uint64_t(pc_system.ticks_per_usec * RESET_USEC), false, false,
                                  "floppy");
  main_status_reg &= ~0x20;
  SRT = HUT = HLT = 0;
}

// Serves both the hardware reset and the software reset that timer() completes. A software reset
// leaves DOR, DIR, the data rate and the step timings as they were, but clears the positions of
// all four drives.
void qz_floppy_ctrl_c::reset(unsigned type) {
  pending_irq = false;
  reset_sensei = 0;
  main_status_reg = 0;
  status_reg0 = status_reg1 = status_reg2 = status_reg3 = 0;
  if (type == RESET_HARDWARE) {
    DOR = 0x0C;
    for (uint8_t& dir : DIR) dir |= 0x80;
    data_rate = 2;
    lock = false;
  }
  // LOCK protects the CONFIGURE values through a software reset. A hardware reset has cleared lock
  // just above, so there they go in any case; the order of the two steps matters.
  if (!lock) config = pretrk = 0;
  perp_mode = 0;
  for (unsigned d = 0; d < 4; d++) cylinder[d] = head[d] = sector[d] = eot[d] = 0;
  device_hub.dev_pic->lower_irq(IRQ);
  if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, false);
  enter_idle_phase();
}

// ------------------------------------------------------------------ media

void qz_floppy_ctrl_c::close_media(floppy_media_t& m) {
  // Safe to repeat: fd becomes -1 after the close, so a second call does nothing and floppy_xfer()
  // refuses the medium.
  if (m.fd >= 0) files->close(m.fd);
  m.fd = -1;
}

// Image files only: a file too large for its media type, a drive that
// does not take the type and any unknown type fail.
bool qz_floppy_ctrl_c::open_floppy_media(floppy_media_t& m, uint8_t drive_kind, unsigned type,
                                         const char* path) {
  close_media(m);
  // The old image is already closed at this point, so a refused type leaves the drive without a
  // file and the caller has to update media_present.
  const media_geometry_t* g = geometry_of(type);
  if (!g || !(g->drive_mask & drive_kind)) return false;
  m.write_protected = false;
  m.fd = files->open(path, true);
  if (m.fd < 0) {
    // Write access is tried first; a file that opens only for reading counts as a write-protected
    // disk. The flag is looked at by the write and format commands.
    m.fd = files->open(path, false);
    m.write_protected = true;
    if (m.fd < 0) {
      m.type = type;
      return false;
    }
  }
  int64_t size = files->size(m.fd);
  if (size < 0) {
    panic("fstat floppy 0 drive image file returns error: %s", std::strerror(errno));
    close_media(m);
    return false;
  }
  m.tracks = g->tracks;
  m.heads = g->heads;
  m.sectors_per_track = g->spt;
  // The size picks the layout: 1720320 is 80 * 2 * 21 * 512, 1763328 is 82 * 2 * 21 * 512 and
  // 1884160 is 80 * 2 * 23 * 512. Any other size above 1474560 fails, while a smaller file keeps
  // 80 tracks of 18 sectors.
  if (type == FLOPPY_TYPE_1_44M) {
    // The formats with more sectors a track on 1.44M media.
    switch (size) {
      case 1720320: m.sectors_per_track = 21; break;
      case 1763328:
        m.tracks = 82;
        m.sectors_per_track = 21;
        break;
      case 1884160: m.sectors_per_track = 23; break;
      default:
        if (size > 1474560) {
          close_media(m);
          return false;
        }
        break;
    }
  } else if (uint64_t(size) > uint64_t(g->tracks) * g->heads * g->spt * 512) {
    close_media(m);
    return false;
  }
  // The total is the bound that floppy_xfer() checks: 80 * 2 * 18 = 2880 for plain 1.44M media.
  m.sectors = m.tracks * m.heads * m.sectors_per_track;
  m.type = type;
  return m.sectors > 0;
}

unsigned qz_floppy_ctrl_c::get_media_status(unsigned drive) {
  return drive < 2 && media_present[drive] ? 1 : 0;
}

// Inserts (nonzero status) or removes the image of one drive and returns the state reached,
// keeping media_present and the "status" option in step.
unsigned qz_floppy_ctrl_c::set_media_status(unsigned drive, unsigned status) {
  if (drive > 1) return 0;
  qz_list_c* options = drive_options(drive);
  qz_param_num_c* type = sim_interface->lookup_param_num("type", options);
  qz_param_num_c* status_option = sim_interface->lookup_param_num("status", options);
  bool wanted = status != 0;
  // Only presence and type are compared. A new path of the same type therefore takes effect after
  // the medium has been removed and inserted again.
  if (wanted == media_present[drive] && (!wanted || unsigned(type->get()) == media[drive].type))
    return status;
  if (!wanted) {
    close_media(media[drive]);
    media_present[drive] = false;
    status_option->set(0);
    // Bit 7 of DIR is the disk-change signal that port 0x3F7 shows. It stays set until a step, a
    // seek or a transfer to another cylinder clears it.
    DIR[drive] |= 0x80;
    return 0;
  }
  const char* path = sim_interface->lookup_param_string("path", options)->getptr();
  if (std::strcmp(path, "none") == 0) return 0;
  if (open_floppy_media(media[drive], device_type[drive], unsigned(type->get()), path)) {
    media_present[drive] = true;
    status_option->set(1);
    return 1;
  }
  // open_floppy_media() has closed the earlier image by now, so the drive must be marked empty,
  // and the type option falls back to none.
  media_present[drive] = false;
  status_option->set(0);
  type->set(FLOPPY_TYPE_NONE);
  return 0;
}

// ------------------------------------------------------------------- ports

uint32_t qz_floppy_ctrl_c::read_handler(void* owner, uint32_t port, unsigned) {
  return static_cast<qz_floppy_ctrl_c*>(owner)->read_port(port);
}

void qz_floppy_ctrl_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  static_cast<qz_floppy_ctrl_c*>(owner)->write_port(port, uint8_t(value));
}

// Without an ATA controller nothing else answers on these ports.
uint32_t qz_floppy_ctrl_c::ata_read(uint32_t port) {
  if (device_hub.dev_hard_drive == &device_hub.hard_drive_stub) return 0;
  return device_hub.dev_hard_drive->virt_read_handler(port, 1);
}

// Serves the controller's own registers, and passes 0x3F6 and the low bits of 0x3F7 on to the ATA
// controller, which shares those two ports.
uint32_t qz_floppy_ctrl_c::read_port(uint32_t port) {
  switch (port) {
    case 0x3F2: return DOR;
    case 0x3F3: {
      unsigned d = selected();
      if (!media_present[d]) return 0x20;
      switch (media[d].type) {
        case FLOPPY_TYPE_1_44M: return 0x80;
        case FLOPPY_TYPE_2_88M: return 0x40;
        case FLOPPY_TYPE_720K: return 0xC0;
        case FLOPPY_TYPE_1_2M: case FLOPPY_TYPE_360K: case FLOPPY_TYPE_160K:
        case FLOPPY_TYPE_180K: case FLOPPY_TYPE_320K: return 0x00;
        default: return 0x20;
      }
    }
    case 0x3F4: return main_status_reg;
    case 0x3F5: {
      // A READ DATA without DMA hands its bytes out here; the result phase
      // that its last byte begins follows.
      if (!dma_mode() && (pending_command & 0x4F) == 0x46 && result_size == 0) {
        // The interrupt is lowered first because dma_write() may end the command and raise it
        // again for the result phase; the other order would lose that one.
        lower_interrupt();
        return dma_write();
      }
      if (result_index < result_size) {
        uint8_t value = result[result_index++];
        main_status_reg &= 0xF0;
        lower_interrupt();
        // With the last result byte taken the command is over. value was saved before, since going
        // idle resets result_index and result_size.
        if (result_index >= result_size) enter_idle_phase();
        return value;
      }
      main_status_reg &= 0x20;
      return result[0];
    }
    case 0x3F6: return ata_read(port) & 0xFF;
    case 0x3F7: {
      uint32_t value = ata_read(port) & 0x7F;
      unsigned d = selected();
      // Bits 0 to 6 come from the ATA side and bit 7 from the selected drive, whose disk-change
      // signal shows only while its motor is on.
      if (motor_on(d)) value |= DIR[d] & 0x80;
      return value;
    }
    default: return 0xFF;
  }
}

void qz_floppy_ctrl_c::write_port(uint32_t port, uint8_t value) {
  switch (port) {
    case 0x3F2: {
      uint8_t old = DOR;
      for (unsigned d = 0; d < 2; d++) {
        uint8_t motor = uint8_t(0x10u << d);
        if (((old ^ value) & motor) && status_items[d] >= 0 && current_gui)
          current_gui->set_status_item(status_items[d], (value & motor) ? 1 : 0, 0);
      }
      DOR = value;
      // Bit 2 low holds the controller in reset, and the change back to high starts the delay
      // after which timer() does the reset. pending_command 0xFE, set on the falling edge, is what
      // leads timer() there.
      if (!(old & 0x04) && (value & 0x04)) {
        pc_system.arm_timer_usec(floppy_timer_index, RESET_USEC, false);
      } else if ((old & 0x04) && !(value & 0x04)) {
        main_status_reg &= 0x20;
        pending_command = 0xFE;
      }
      return;
    }
    case 0x3F4:
      data_rate = value & 3;
      // Bit 7 here needs no second write to release it, so both halves of the DOR sequence happen
      // at once: mark the reset as pending and arm the timer.
      if (value & 0x80) {
        main_status_reg &= 0x20;
        pending_command = 0xFE;
        pc_system.arm_timer_usec(floppy_timer_index, RESET_USEC, false);
      }
      return;
    case 0x3F5:
      // pending_command is set only after the whole command has arrived, so the parameter bytes of
      // a WRITE DATA still go to command[] below and only what follows them is sector data.
      if (!dma_mode() && (pending_command & 0x4F) == 0x45) {
        dma_read(value);
        lower_interrupt();
        return;
      }
      if (command_complete) {
        if (pending_command != 0)
          panic("write 0x03f5: receiving new command 0x%02x, old one (0x%02x) pending", value,
                pending_command);
        command[0] = value;
        command_complete = false;
        command_index = 1;
        command_size = command_length(value);
        // Ready (0x80) and busy (0x10) are set and the direction bit (0x40) is cleared: the
        // controller wants more bytes. The non-DMA bit 0x20 and the low drive bits are kept.
        main_status_reg = uint8_t((main_status_reg & 0x2F) | 0x90);
      } else if (command_index < sizeof(command)) {
        command[command_index++] = value;
      }
      // Tested after the first byte as well, so one-byte commands run at once. A SEEK of length 3
      // runs on its third byte, when command_index reaches 3.
      if (command_index >= command_size) {
        floppy_command();
        command_complete = true;
      }
      return;
    case 0x3F6:
      if (device_hub.dev_hard_drive != &device_hub.hard_drive_stub)
        device_hub.dev_hard_drive->virt_write_handler(port, value, 1);
      return;
    case 0x3F7: data_rate = value & 3; return;
    default: return;
  }
}

// ---------------------------------------------------------------- commands

void qz_floppy_ctrl_c::floppy_command() {
  uint8_t cmd = command[0];
  // For one-byte commands command[1] is left over from an earlier command; their cases below must
  // not use d.
  unsigned d = command[1] & 3;
  pending_command = cmd;
  switch (cmd) {
    case 0x03:  // SPECIFY
      SRT = command[1] >> 4;
      HUT = command[1] & 0x0F;
      HLT = command[2] >> 1;
      if (command[2] & 1) main_status_reg |= 0x20;  // non-DMA mode
      enter_idle_phase();
      return;
    case 0x04:  // SENSE DRIVE STATUS
      head[d] = (command[1] >> 2) & 1;
      status_reg3 = uint8_t((command[1] & 7) | 0x28 | (media[d].write_protected ? 0x40 : 0));
      if (device_type[d] && cylinder[d] == 0) status_reg3 |= 0x10;
      enter_result_phase();
      return;
    case 0x07:  // RECALIBRATE
      DOR = uint8_t((DOR & 0xFC) | d);
      // The delay is worked out before cylinder[d] changes, because step_delay() measures the
      // distance from the old position. SEEK keeps the same order.
      pc_system.arm_timer_usec(floppy_timer_index, step_delay(d, 0), false);
      cylinder[d] = 0;
      // The drive's own bit is set and the ready bit is off until the timer fires, so the guest
      // sees the seek in progress and no readiness for a new command.
      main_status_reg = uint8_t((main_status_reg & 0x20) | (1u << d));
      return;
    case 0x08:  // SENSE INTERRUPT STATUS
      // After a reset four of these commands report the four drives in turn: reset_sensei 4 gives
      // drive 0 and 1 gives drive 3, so the ST0 values run 0xC0, 0xC1, 0xC2, 0xC3.
      if (reset_sensei > 0) {
        unsigned drive = 4u - reset_sensei;
        status_reg0 = uint8_t((status_reg0 & 0xF8) | head[drive] << 2 | drive);
        reset_sensei--;
      } else if (!pending_irq) {
        status_reg0 = 0x80;
      }
      enter_result_phase();
      return;
    case 0x0F:  // SEEK
      DOR = uint8_t((DOR & 0xFC) | d);
      head[d] = (command[1] >> 2) & 1;
      pc_system.arm_timer_usec(floppy_timer_index, step_delay(d, command[2]), false);
      cylinder[d] = command[2];
      main_status_reg = uint8_t((main_status_reg & 0x20) | (1u << d));
      return;
    case 0x12:  // PERPENDICULAR MODE
      perp_mode = command[1];
      enter_idle_phase();
      return;
    case 0x13:  // CONFIGURE
      config = command[2];
      pretrk = command[3];
      enter_idle_phase();
      return;
    case 0x4A:  // READ ID
      DOR = uint8_t((DOR & 0xFC) | d);
      head[d] = (command[1] >> 2) & 1;
      // With the motor off, no drive or no medium the timer is not armed: no ID ever passes the
      // head, and the command stays pending without a result.
      if (motor_on(d) && device_type[d] && media_present[d]) {
        status_reg0 = command[1] & 7;
        pc_system.arm_timer_usec(floppy_timer_index, sector_time(), false);
      }
      main_status_reg = uint8_t((main_status_reg & 0x20) | 0x10);
      return;
    case 0x4D: format_command(d); return;
    case 0x0E:  // DUMPREG
    case 0x10:  // VERSION
    case 0x14:  // UNLOCK
    case 0x94:  // LOCK
      enter_result_phase();
      return;
    default:
      if (is_read_write(cmd)) {
        read_write_command(d);
        return;
      }
      status_reg0 = 0x80;  // invalid command
      enter_result_phase();
      return;
  }
}

// A sector outside the medium stops the command as a cylinder out of range
// does: no file is read or written beyond the image.
void qz_floppy_ctrl_c::read_write_command(unsigned d) {
  // Checks the parameters, records the position and starts the first sector. Bit 7 of the command
  // chooses multi-track, which next_sector() uses to go on to the second head.
  multi_track = (command[0] >> 7) & 1;
  if (!(DOR & 0x08)) panic("read/write command with DMA and int disabled");
  DOR = uint8_t((DOR & 0xFC) | d);
  if (!motor_on(d)) panic("floppy_command(): read/write: motor not on");
  if (!device_type[d]) panic("floppy_command(): read/write: bad drive #%d", int(d));
  uint8_t cyl = command[2], hd = command[3] & 1, sec = command[4], size_code = command[5];
  uint8_t end = command[6];
  // The head is given twice, in bit 2 of the drive byte and in the ID field, and the two must
  // agree or the command ends with an error status.
  if (hd != ((command[1] >> 2) & 1)) {
    end_with_status(uint8_t(0x40 | head[d] << 2 | d), 0x04, 0x00);
    return;
  }
  if (!media_present[d]) return;
  const floppy_media_t& m = media[d];
  if (size_code != 2) panic("read/write command: sector size %d not supported", 128 << size_code);
  if (cyl >= m.tracks) {
    panic("io: norm r/w parms out of range: sec#%02xh cyl#%02xh eot#%02xh head#%02xh", sec, cyl,
          end, hd);
    return;
  }
  if (sec > m.sectors_per_track) {
    cylinder[d] = cyl;
    head[d] = hd;
    sector[d] = sec;
    end_with_status(uint8_t(0x40 | hd << 2 | d), 0x04, 0x00);
    return;
  }
  if (cyl != cylinder[d]) DIR[d] &= ~0x80;
  uint32_t logical = (uint32_t(cyl) * m.heads + hd) * m.sectors_per_track + sec - 1u;
  // For 1.44M media, cylinder 1, head 0, sector 1 is (1 * 2 + 0) * 18 + 1 - 1 = 36. Sector 0 needs
  // its own test: on cylinder 1 it would give 35, a valid number that belongs to the track before.
  if (sec == 0 || logical >= m.sectors) {
    panic("io: logical sector out of bounds");
    return;
  }
  // An end sector of 0 means the last one of the track. next_sector() and get_tc() compare with
  // eot, so it has to hold a usable value.
  if (end == 0) end = uint8_t(m.sectors_per_track);
  cylinder[d] = cyl;
  head[d] = hd;
  sector[d] = sec;
  eot[d] = end;
  floppy_buffer_index = 0;
  TC = false;
  if ((command[0] & 0x4F) == 0x46) {
    // A read fetches its first sector now and offers it when the timer fires. A write asks for
    // data straight away and uses the timer only after each sector has been stored.
    if (!floppy_xfer(d, logical * 512, false)) {
      end_with_status(uint8_t(0x40 | hd << 2 | d), 0x20, 0x20);
      return;
    }
    main_status_reg = uint8_t((main_status_reg & 0x20) | 0x10 | (dma_mode() ? 0 : 0xC0));
    pc_system.arm_timer_usec(floppy_timer_index, sector_time(), false);
  } else {
    main_status_reg = uint8_t((main_status_reg & 0x20) | 0x10 | (dma_mode() ? 0 : 0x80));
    if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, true);
  }
}

// Prepares FORMAT TRACK; the work is done in dma_read(), which gets four ID bytes for each sector
// and writes a sector of the fill byte in answer.
void qz_floppy_ctrl_c::format_command(unsigned d) {
  DOR = uint8_t((DOR & 0xFC) | d);
  if (!motor_on(d)) panic("floppy_command(): format track: motor not on");
  head[d] = (command[1] >> 2) & 1;
  uint8_t size_code = command[2];
  format_count = command[3];
  format_fillbyte = command[5];
  if (!device_type[d]) panic("floppy_command(): format track: bad drive #%d", int(d));
  if (size_code != 2) panic("format track: sector size %d not supported", 128 << size_code);
  if (format_count != media[d].sectors_per_track)
    panic("format track: %d sectors/track requested (%d expected)", format_count,
          int(media[d].sectors_per_track));
  if (!media_present[d]) return;
  if (media[d].write_protected) {
    end_with_status(uint8_t(0x40 | head[d] << 2 | d), 0x27, 0x31);
    return;
  }
  // For 18 sectors the count becomes 72. It is checked against the medium before this, while it
  // still counts sectors.
  format_count = uint8_t(format_count * 4);  // four ID bytes a sector
  TC = false;
  if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, true);
  main_status_reg = uint8_t((main_status_reg & 0x20) | 0x10);
}

// ------------------------------------------------------------------ phases

void qz_floppy_ctrl_c::enter_idle_phase() {
  // Bits 0 to 3 survive on purpose: after a SEEK the drive's bit stays set in the idle phase until
  // a result byte of SENSE INTERRUPT STATUS is read from port 0x3F5.
  main_status_reg = uint8_t((main_status_reg & 0x2F) | 0x80);
  command_complete = true;
  command_index = 0;
  command_size = 0;
  result_index = 0;
  result_size = 0;
  pending_command = 0;
  floppy_buffer_index = 0;
}

// An invalid ST0 (bits 7-6 10) is the whole answer of the commands that
// give one: an unknown command, or SENSE INTERRUPT STATUS with nothing
// pending. The other commands answer whatever ST0 an earlier one left.
void qz_floppy_ctrl_c::enter_result_phase() {
  unsigned d = selected();
  // Ready, direction to the host and busy: the guest is to read port 0x3F5 until result_index
  // reaches the result_size chosen below.
  main_status_reg |= 0xD0;
  result_index = 0;
  switch (pending_command) {
    case 0x04:
      result_size = 1;
      result[0] = status_reg3;
      return;
    case 0x08:
      result_size = (status_reg0 & 0xC0) == 0x80 ? 1 : 2;
      result[0] = status_reg0;
      result[1] = cylinder[d];
      return;
    case 0x0E:
      result_size = 10;
      for (unsigned i = 0; i < 4; i++) result[i] = cylinder[i];
      result[4] = uint8_t(SRT << 4 | HUT);
      result[5] = uint8_t(HLT << 1 | (dma_mode() ? 0 : 1));
      result[6] = eot[d];
      result[7] = uint8_t(uint8_t(lock) << 7 | (perp_mode & 0x7F));
      result[8] = config;
      result[9] = pretrk;
      return;
    case 0x10:
      result_size = 1;
      result[0] = 0x90;
      return;
    case 0x14:
    case 0x94:
      // One case serves both commands, as bit 7 is their difference: 0x94 sets lock and answers
      // 0x10, 0x14 clears it and answers 0x00.
      lock = (command[0] >> 7) & 1;
      result_size = 1;
      result[0] = uint8_t(uint8_t(lock) << 4);
      return;
    case 0x4A:
    case 0x4D:
      break;
    default:
      if (!is_read_write(pending_command)) {  // invalid: no interrupt
        result_size = 1;
        result[0] = status_reg0;
        return;
      }
      break;
  }
  // READ ID, FORMAT TRACK and the transfers share this seven-byte answer, and they alone raise an
  // interrupt here. The position reported is the one the command has reached, with size code 2 for
  // 512 bytes.
  result_size = 7;
  result[0] = status_reg0;
  result[1] = status_reg1;
  result[2] = status_reg2;
  result[3] = cylinder[d];
  result[4] = head[d];
  result[5] = sector[d];
  result[6] = 2;
  raise_interrupt();
}

// Ends a transfer command; a DMA request still raised is dropped, so that
// no byte comes after the end.
void qz_floppy_ctrl_c::end_with_status(uint8_t st0, uint8_t st1, uint8_t st2) {
  status_reg0 = st0;
  status_reg1 = st1;
  status_reg2 = st2;
  if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, false);
  enter_result_phase();
}

void qz_floppy_ctrl_c::raise_interrupt() {
  device_hub.dev_pic->raise_irq(IRQ);
  pending_irq = true;
  // A new interrupt cancels the drive reports left over from a reset. Code that wants those
  // reports has to set reset_sensei after this call.
  reset_sensei = 0;
}

void qz_floppy_ctrl_c::lower_interrupt() {
  // pending_irq guards the line, so reads and writes of the data port may call this for each byte
  // while the line is touched only after a raise.
  if (!pending_irq) return;
  device_hub.dev_pic->lower_irq(IRQ);
  pending_irq = false;
}

// ------------------------------------------------------------------ timing

uint32_t qz_floppy_ctrl_c::step_delay(unsigned drive, unsigned target) {
  // Microseconds for a head movement. SRT counts down from 16: with SRT 13 and 500 kbit/s a step
  // takes 3 * 500000 / 500 = 3000, so ten cylinders take 30000.
  unsigned steps = target > cylinder[drive] ? target - cylinder[drive] : cylinder[drive] - target;
  if (steps == 0) {
    // A seek to the current cylinder still costs one step, so the timer always gets a nonzero
    // delay and the completion interrupt comes later than the command.
    steps = 1;
  } else {
    unsigned s = selected();
    if (media_present[s]) DIR[s] &= ~0x80;
  }
  return (uint32_t((SRT ^ 0x0F) + 1) * 500000u / data_rates[data_rate & 3]) * steps;
}

// A turn of 200 ms shared among the sectors of a track: 18 sectors give 11111 microseconds. The
// count is 0 for a drive that has had no medium, hence the guard against dividing by it.
uint32_t qz_floppy_ctrl_c::sector_time() const {
  unsigned spt = media[selected()].sectors_per_track;
  return 200000u / (spt ? spt : 1);
}

void qz_floppy_ctrl_c::timer_handler(void* owner) { static_cast<qz_floppy_ctrl_c*>(owner)->timer(); }

// Completes whatever pending_command names; the delay has passed and the position was already
// updated when the command was issued.
void qz_floppy_ctrl_c::timer() {
  unsigned d = selected();
  switch (pending_command) {
    case 0x07:  // RECALIBRATE
      status_reg0 = uint8_t(0x20 | d);
      if (!device_type[d] || !motor_on(d)) status_reg0 = uint8_t(0x70 | d);
      // Seeks have no result phase of their own. The controller goes idle first, and status_reg0
      // waits for the SENSE INTERRUPT STATUS that the interrupt prompts.
      enter_idle_phase();
      raise_interrupt();
      return;
    case 0x0F:  // SEEK
      status_reg0 = uint8_t(0x20 | head[d] << 2 | d);
      enter_idle_phase();
      raise_interrupt();
      return;
    case 0x4A:  // READ ID
      enter_result_phase();
      return;
    case 0x45:
    case 0xC5:  // WRITE DATA
      // A DMA write that reached its terminal count ends here, one sector time after its last
      // sector was stored; otherwise the next sector is requested.
      if (TC) {
        end_with_status(uint8_t(head[d] << 2 | d), 0, 0);
      } else if (dma_mode()) {
        device_hub.dev_dma->set_DRQ(DMA_CHANNEL, true);
      }
      return;
    case 0x46:
    case 0x66:
    case 0xC6:
    case 0xE6:  // READ DATA
      if (!dma_mode())
        main_status_reg = uint8_t((main_status_reg & ~0x10) | 0xC0);
      else
        device_hub.dev_dma->set_DRQ(DMA_CHANNEL, true);
      return;
    case 0x4D:  // FORMAT TRACK
      if (format_count == 0 || TC) {
        format_count = 0;
        end_with_status(uint8_t(head[d] << 2 | d), 0, 0);
      } else if (dma_mode()) {
        device_hub.dev_dma->set_DRQ(DMA_CHANNEL, true);
      }
      return;
    case 0xFE:  // the end of a controller reset
      reset(RESET_SOFTWARE);
      pending_command = 0;
      // The order matters: reset() zeroes status_reg0, so this follows it, and raise_interrupt()
      // zeroes reset_sensei, so the 4 is stored last.
      status_reg0 = 0xC0;
      raise_interrupt();
      reset_sensei = 4;
      return;
    // An expiry that finds nothing pending is ignored, since the command that armed the timer may
    // have ended in the meantime.
    case 0: return;
    default: panic("floppy:timer(): unknown case %02x", pending_command); return;
  }
}

// -------------------------------------------------------------------- DMA

void qz_floppy_ctrl_c::floppy_dma_read(uint8_t* data) { the_floppy_ctrl->dma_read(*data); }

void qz_floppy_ctrl_c::floppy_dma_write(uint8_t* data) { *data = the_floppy_ctrl->dma_write(); }

// Without DMA nothing signals the end, so it is derived: buffer used up, sector equal to eot, last
// head. It must be asked after the buffer index is advanced and before next_sector() changes the
// position.
bool qz_floppy_ctrl_c::get_tc() {
  if (dma_mode()) return device_hub.dev_dma->get_TC();
  unsigned d = selected();
  return floppy_buffer_index >= 512 && sector[d] == eot[d] && head[d] == media[d].heads - 1;
}

// Memory to controller: the ID bytes of FORMAT TRACK or the data of WRITE
// DATA.
void qz_floppy_ctrl_c::dma_read(uint8_t data) {
  unsigned d = selected();
  const floppy_media_t& m = media[d];
  if (pending_command == 0x4D) {
    format_count--;
    TC = get_tc();
    // Counting down from 72, the first byte leaves 71, whose low bits are 3: the cylinder. Then 70
    // is the head, 69 the sector and 68 the size code, whose arrival completes the ID and writes
    // the sector.
    switch (format_count & 3) {
      case 3: cylinder[d] = data; break;
      case 2: break;  // the head of the ID is not used
      case 1: sector[d] = data; break;
      case 0: {
        std::memset(floppy_buffer, format_fillbyte, sizeof(floppy_buffer));
        uint32_t logical = (uint32_t(cylinder[d]) * m.heads + head[d]) * m.sectors_per_track +
                           sector[d] - 1u;
        if (sector[d] == 0 || sector[d] > m.sectors_per_track || cylinder[d] >= m.tracks ||
            !floppy_xfer(d, logical * 512, true)) {
          end_with_status(uint8_t(0x40 | head[d] << 2 | d), 0x20, 0x00);
          return;
        }
        if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, false);
        pc_system.arm_timer_usec(floppy_timer_index, sector_time(), false);
        break;
      }
    }
    return;
  }
  if (floppy_buffer_index >= sizeof(floppy_buffer)) return;
  floppy_buffer[floppy_buffer_index++] = data;
  TC = get_tc();
  // A terminal count in the middle of a sector also goes on to the write below, which moves the
  // whole 512-byte buffer.
  if (floppy_buffer_index < sizeof(floppy_buffer) && !TC) return;
  if (m.write_protected) {
    end_with_status(uint8_t(0x40 | head[d] << 2 | d), 0x27, 0x31);
    return;
  }
  uint32_t logical =
      (uint32_t(cylinder[d]) * m.heads + head[d]) * m.sectors_per_track + sector[d] - 1u;
  if (!floppy_xfer(d, logical * 512, true)) {
    end_with_status(uint8_t(0x40 | head[d] << 2 | d), 0x20, 0x00);
    return;
  }
  // The position advances before the command can end, so the result bytes name the sector after
  // the last one written: after sector 5 of an eot of 18 they give 6.
  next_sector();
  floppy_buffer_index = 0;
  // Without DMA the last sector ends the command at once.
  if (!dma_mode() && TC) {
    end_with_status(uint8_t(head[d] << 2 | d), 0, 0);
    return;
  }
  // The request stays off for one sector time; timer() then raises it for the next sector or ends
  // the command.
  if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, false);
  pc_system.arm_timer_usec(floppy_timer_index, sector_time(), false);
}

// Controller to memory: the data of READ DATA.
uint8_t qz_floppy_ctrl_c::dma_write() {
  unsigned d = selected();
  if (floppy_buffer_index >= sizeof(floppy_buffer)) return 0;
  // The byte is kept in a local because the end of a sector may refill floppy_buffer before the
  // function returns.
  uint8_t value = floppy_buffer[floppy_buffer_index++];
  TC = get_tc();
  bool sector_end = floppy_buffer_index >= sizeof(floppy_buffer);
  if (sector_end) {
    next_sector();
    floppy_buffer_index = 0;
  }
  // The end is tested before the next sector is fetched, so a transfer that stops on the last
  // sector of the disk does not try to read beyond it.
  if (TC) {
    end_with_status(uint8_t(head[d] << 2 | d), 0, 0);
  } else if (sector_end) {
    const floppy_media_t& m = media[d];
    uint32_t logical =
        (uint32_t(cylinder[d]) * m.heads + head[d]) * m.sectors_per_track + sector[d] - 1u;
    if (!floppy_xfer(d, logical * 512, false)) {
      end_with_status(uint8_t(0x40 | head[d] << 2 | d), 0x20, 0x20);
      return value;
    }
    if (dma_mode()) device_hub.dev_dma->set_DRQ(DMA_CHANNEL, false);
    pc_system.arm_timer_usec(floppy_timer_index, sector_time(), false);
  }
  return value;
}

// Moves the position one sector on. With multi-track and eot 18, cylinder 5, head 0, sector 18
// leads to head 1, sector 1, and the end of that track to cylinder 6, head 0. Without multi-track
// the head stays and the cylinder advances.
void qz_floppy_ctrl_c::next_sector() {
  unsigned d = selected();
  const floppy_media_t& m = media[d];
  sector[d]++;
  if (sector[d] <= eot[d] && sector[d] <= m.sectors_per_track) return;
  sector[d] = 1;
  bool next_cylinder = true;
  if (multi_track) {
    head[d]++;
    if (head[d] > 1)
      head[d] = 0;
    else
      next_cylinder = false;
  }
  if (next_cylinder) {
    cylinder[d]++;
    DIR[d] &= ~0x80;
    // The cylinder stops one past the last track. The sector number computed from there is at or
    // above m.sectors, so floppy_xfer() refuses it.
    if (cylinder[d] >= m.tracks) cylinder[d] = uint8_t(m.tracks);
  }
}

// One sector between the buffer and the image. A short read (an image
// smaller than its geometry) gives zeros; a failed read or write, or a
// sector beyond the medium, answers false.
bool qz_floppy_ctrl_c::floppy_xfer(unsigned drive, uint32_t offset, bool to_disk) {
  if (!device_type[drive]) {
    panic("floppy_xfer: bad drive #%d", int(drive));
    return false;
  }
  const floppy_media_t& m = media[drive];
  if (m.fd < 0 || offset / 512 >= m.sectors) return false;
  if (to_disk) {
    // A short write counts as a failure, unlike a short read, because part of the guest's data
    // would be missing from the image.
    if (files->write_at(m.fd, floppy_buffer, 512, offset) < 512) {
      panic("could not perform write() on floppy image file");
      return false;
    }
    return true;
  }
  int64_t n = files->read_at(m.fd, floppy_buffer, 512, offset);
  if (n < 0) {
    error("could not perform read() on floppy image file");
    return false;
  }
  // n is the number of bytes read, so only the rest of the buffer is cleared; at 0 that is the
  // whole sector.
  if (n < 512) std::memset(floppy_buffer + n, 0, size_t(512 - n));
  return true;
}

// ------------------------------------------------------------- saved state

void qz_floppy_ctrl_c::register_state() {
  // Lists the registers, phase indices, buffer and position of each drive. The file handles and
  // geometry in media[] and the drive kinds are not in the list; init() sets those from the
  // options.
  qz_state_list_c list("floppy", "Floppy State");
  list.hex("data_rate", &data_rate);
  list.list("command").hex_each("%u", command);
  list.list("result").hex_each("%u", result);
  list.hex("command_index", &command_index)
      .hex("command_size", &command_size)
      .flag("command_complete", &command_complete)
      .hex("pending_command", &pending_command)
      .flag("multi_track", &multi_track)
      .flag("pending_irq", &pending_irq)
      .hex("reset_sensei", &reset_sensei)
      .hex("format_count", &format_count)
      .hex("format_fillbyte", &format_fillbyte)
      .hex("result_index", &result_index)
      .hex("result_size", &result_size)
      .hex("DOR", &DOR)
      .hex("TDR", &TDR)
      .flag("TC", &TC)
      .hex("main_status_reg", &main_status_reg)
      .hex("status_reg0", &status_reg0)
      .hex("status_reg1", &status_reg1)
      .hex("status_reg2", &status_reg2)
      .hex("status_reg3", &status_reg3)
      .dec("floppy_buffer_index", &floppy_buffer_index)
      .flag("lock", &lock)
      .hex("SRT", &SRT)
      .hex("HUT", &HUT)
      .hex("HLT", &HLT)
      .hex("config", &config)
      .hex("pretrk", &pretrk)
      .hex("perp_mode", &perp_mode)
      .bytes("buffer", floppy_buffer, 512);
  for (unsigned d = 0; d < 4; d++) {
    list.list(state_index_name("drive%u", d))
        .hex("cylinder", &cylinder[d])
        .hex("head", &head[d])
        .hex("sector", &sector[d])
        .hex("eot", &eot[d])
        .flag("media_present", &media_present[d])
        .hex("DIR", &DIR[d]);
  }
}

// The indices come from an editable file: they are kept inside their
// buffers.
void qz_floppy_ctrl_c::after_restore() {
  // An index equal to the buffer size is allowed: dma_read(), dma_write() and write_port() compare
  // before they touch the array.
  if (floppy_buffer_index > sizeof(floppy_buffer)) floppy_buffer_index = sizeof(floppy_buffer);
  if (command_size > sizeof(command)) command_size = sizeof(command);
  if (command_index > sizeof(command)) command_index = sizeof(command);
  if (result_size > sizeof(result)) result_size = sizeof(result);
  // result_size is limited first, because result_index is then held to it and not to the array.
  if (result_index > result_size) result_index = result_size;
}
