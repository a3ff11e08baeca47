/*
 * Serves two I/O port blocks whose bases the guest sets in configuration space, and keeps an
 * interrupt line in step with status bits, enable bits and emulated time. Port accesses enter
 * through the static handlers, which pick the block and pass an offset to its read or write
 * method. The PM timer has no stored counter: its count is computed from the clock and compared
 * with tmr_overflow_time. Status and enable writes, timer expiry and reset all end in
 * acpi_update_sci(), which sets the line and arms or stops the timer. init() must precede reset(),
 * which uses the timer registered there.
 */
#include "devices/board/acpi.h"

#include <cstdio>
#include <cstring>

#include "cpu/signals.h"
#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "framework/state_list.h"

qz_acpi_ctrl_c* the_acpi = nullptr;

namespace {

qz_devmodel_c* create_acpi_device() { return new qz_acpi_ctrl_c(); }
const device_factory_registration registration(DEV_ACPI, create_acpi_device);

constexpr uint64_t PM_TIMER_HZ = 3579545;
constexpr unsigned PM_BLOCK_SIZE = 64;
constexpr unsigned SMBUS_BLOCK_SIZE = 16;

// Port widths per offset of the two blocks (bit 0 1-byte, 1 2-byte, 2
// 4-byte accesses).
template <unsigned N>
struct width_table_t {
  uint8_t mask[N];
  // Both ends are included. Offsets not set keep mask 0, so no access width is declared for them.
  constexpr void set(unsigned first, unsigned last, uint8_t m) {
    for (unsigned i = first; i <= last; i++) mask[i] = m;
  }
};

constexpr width_table_t<PM_BLOCK_SIZE> pm_widths = [] {
  width_table_t<PM_BLOCK_SIZE> t{};
  t.set(0x00, 0x00, 2);
  t.set(0x02, 0x02, 2);
  t.set(0x04, 0x04, 2);
  t.set(0x08, 0x08, 4);
  t.set(0x0C, 0x13, 7);
  t.set(0x18, 0x19, 7);
  t.set(0x1C, 0x21, 7);
  t.set(0x28, 0x2F, 7);
  t.set(0x14, 0x15, 1);
  t.set(0x30, 0x32, 1);
  t.set(0x34, 0x37, 1);
  return t;
}();

constexpr width_table_t<SMBUS_BLOCK_SIZE> smbus_widths = [] {
  width_table_t<SMBUS_BLOCK_SIZE> t{};
  t.set(0x00, 0x09, 1);
  t.set(0x0A, 0x0A, 2);
  t.set(0x0C, 0x0C, 2);
  return t;
}();

// Suspend: the firmware resumes from a hardware reset.
void resume_machine() {
  pc_system.reset(RESET_HARDWARE);
}

}  // namespace

qz_acpi_ctrl_c::qz_acpi_ctrl_c()
    : pci_conf(),
      devfunc(0x0B),
      pm_base(0),
      sm_base(0),
      pmsts(0),
      pmen(0),
      pmcntrl(0),
      tmr_overflow_time(0xFFFFFF),
      timer_index(TIMER_NONE),
      smbus() {
  set_prefix("ACPI");
  the_acpi = this;
}

qz_acpi_ctrl_c::~qz_acpi_ctrl_c() {
  pc_system.deactivate_timer(timer_index);
  if (the_acpi == this) the_acpi = nullptr;
}

// -------------------------------------------------------------- interfaces

void qz_acpi_ctrl_c::apm_command(uint8_t value) {
  // Other command values leave pmcntrl alone, but the SMI below depends on the configuration bit
  // and not on the value.
  if (value == 0xF1) pmcntrl |= 0x0001;
  if (value == 0xF0) pmcntrl &= 0xFFFE;
  // APMC_EN
  if (pci_conf[0x5B] & 0x02) cpu_raise_SMI();
}

uint64_t qz_acpi_ctrl_c::pm_timer_count() {
  uint64_t usec = pc_system.now_usec();
  // Whole seconds and the remainder are scaled apart, because usec * PM_TIMER_HZ would overflow 64
  // bits after about 59 days. For 1,500,000 usec the sum is 3579545 + 1789772 = 5369317.
  return usec / 1000000 * PM_TIMER_HZ + usec % 1000000 * PM_TIMER_HZ / 1000000;
}

uint32_t qz_acpi_ctrl_c::read_handler(void* owner, uint32_t port, unsigned len) {
  qz_acpi_ctrl_c* self = static_cast<qz_acpi_ctrl_c*>(owner);
  uint32_t value;
  // The subtraction is unsigned: a port below the base wraps to a huge value, so one comparison
  // checks both ends of the block.
  if (port - self->pm_base < PM_BLOCK_SIZE)
    value = self->pm_read(port - self->pm_base);
  else if (port - self->sm_base < SMBUS_BLOCK_SIZE && self->smbus_enabled())
    value = self->smbus_read(port - self->sm_base);
  else
    value = 0xFFFFFFFF;
  return value & all_ones(len);
}

uint32_t qz_acpi_ctrl_c::pm_read(unsigned offset) {
  // Bit 0 of configuration byte 0x80 switches the whole block: while it is clear, reads give all
  // ones and pm_write() drops writes.
  if (!(pci_conf[0x80] & 0x01)) return 0xFFFFFFFF;
  switch (offset) {
    case 0x00: return get_pmsts();
    case 0x02: return pmen;
    case 0x04: return pmcntrl;
    case 0x08: return uint32_t(pm_timer_count() & 0xFFFFFF);
    default: return 0xFFFFFFFF;
  }
}

bool qz_acpi_ctrl_c::smbus_enabled() const {
  return (pci_conf[0x04] & 0x01) || (pci_conf[0xD2] & 0x01);
}

uint32_t qz_acpi_ctrl_c::smbus_read(unsigned offset) {
  switch (offset) {
    case 0x00: return smbus.stat;
    // Reading the control register rewinds the ring, so that the next block-data access starts at
    // byte 0.
    case 0x02: smbus.index = 0; return smbus.ctl & 0x1F;
    case 0x03: return smbus.cmd;
    case 0x04: return smbus.addr;
    case 0x05: return smbus.data0;
    case 0x06: return smbus.data1;
    case 0x07: {
      uint8_t byte = smbus.data[smbus.index];
      smbus.index = (smbus.index + 1) % 32;
      return byte;
    }
    default: return 0;
  }
}

// ------------------------------------------------------------- algorithms

// The overflow bit set by this check shows from the next call on.
uint16_t qz_acpi_ctrl_c::get_pmsts() {
  uint16_t value = pmsts;
  if (pm_timer_count() >= tmr_overflow_time) pmsts |= 0x0001;
  return value;
}

void qz_acpi_ctrl_c::acpi_update_sci() {
  uint16_t status = get_pmsts();
  // The line is a level: it is high while a status bit and its enable bit are both set, within the
  // mask 0x0521, and falls when either is cleared.
  device_hub.dev_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], (status & pmen & 0x0521) != 0);
  // The timer runs while an enabled overflow has yet to show in the status; once it shows,
  // clearing it through pm_write() comes back here and arms the timer again.
  if ((pmen & 0x0001) && !(status & 0x0001)) {
    // Armed with the time still to go until the overflow.
    uint64_t now = pm_timer_count();
    // The subtraction is guarded against wrapping, and very long waits are capped to fit 32 bits.
    // Rounding up keeps the callback from coming before the overflow: 0x800000 counts give
    // 2,343,485 usec.
    uint64_t remaining = tmr_overflow_time > now ? tmr_overflow_time - now : 0;
    uint64_t usec = remaining > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                            : (remaining * 1000000 + PM_TIMER_HZ - 1) / PM_TIMER_HZ;
    // At expiry nothing remains, yet get_pmsts() has just returned the status without the new
    // overflow bit. The 1 usec wait brings a second call, which sees the bit and raises the line.
    if (usec == 0) usec = 1;
    pc_system.arm_timer_usec(timer_index, uint32_t(usec), false);
  } else {
    pc_system.deactivate_timer(timer_index);
  }
}

void qz_acpi_ctrl_c::timer_handler(void* owner) {
  static_cast<qz_acpi_ctrl_c*>(owner)->acpi_update_sci();
}

void qz_acpi_ctrl_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_acpi_ctrl_c* self = static_cast<qz_acpi_ctrl_c*>(owner);
  if (port - self->pm_base < PM_BLOCK_SIZE)
    self->pm_write(port - self->pm_base, value);
  else if (port - self->sm_base < SMBUS_BLOCK_SIZE && self->smbus_enabled())
    self->smbus_write(port - self->sm_base, uint8_t(value));
}

void qz_acpi_ctrl_c::pm_write(unsigned offset, uint32_t value) {
  if (!(pci_conf[0x80] & 0x01)) return;
  switch (offset) {
    // Status bits are cleared by writing 1. At count 0x1000010 the next overflow moves to
    // 0x1800000; it must move before the update below, or the elapsed time would set the bit
    // again.
    case 0x00:
      // Clearing the overflow bit moves the next overflow to the next
      // change of timer bit 23.
      if ((value & 0x0001) && (get_pmsts() & 0x0001))
        tmr_overflow_time = (pm_timer_count() + 0x800000) & ~uint64_t(0x7FFFFF);
      pmsts &= uint16_t(~value);
      acpi_update_sci();
      break;
    case 0x02:
      pmen = uint16_t(value);
      acpi_update_sci();
      break;
    case 0x04: {
      // Bit 13 is a trigger and is not stored, so it reads back as 0.
      pmcntrl = uint16_t(value & 0xDFFF);
      if (!(value & 0x2000)) break;  // SUS_EN
      // A write of 0x2400 has bit 13 set and sleep type 1, which suspends. Types other than 0 and
      // 1 are stored without any action.
      unsigned sleep_type = (value >> 10) & 7;
      if (sleep_type == 0) {
        // The panic action is made fatal first, so that the panic() below ends the run.
        set_action(LOGLEV_PANIC, ACT_FATAL);
        user_quit = 1;
        panic("ACPI control: soft power off");
      } else if (sleep_type == 1) {
        // Written before the reset, so that the firmware finds the shutdown code when it starts.
        device_hub.dev_cmos->set_reg(0x0F, 0xFE);
        resume_machine();
        // After the reset, so that the resumed guest finds them.
        pmsts |= 0x8100;
      }
      break;
    }
    default: break;
  }
}

// Apart from the ring, a write stores 0 whatever its value, since no transaction is carried out.
// Writing the status also rewinds the ring.
void qz_acpi_ctrl_c::smbus_write(unsigned offset, uint8_t value) {
  switch (offset) {
    case 0x00:
      smbus.stat = 0;
      smbus.index = 0;
      break;
    case 0x02: smbus.ctl = 0; break;
    case 0x03: smbus.cmd = 0; break;
    case 0x04: smbus.addr = 0; break;
    case 0x05: smbus.data0 = 0; break;
    case 0x06: smbus.data1 = 0; break;
    case 0x07:
      smbus.data[smbus.index] = value;
      smbus.index = (smbus.index + 1) % 32;
      break;
    default: break;
  }
}

// ----------------------------------------------------- configuration space

uint32_t qz_acpi_ctrl_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_acpi_ctrl_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  if (pci_conf_in_bar_area(address)) return;
  bool pm_moved = false, smbus_moved = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    // The low status byte cannot be written by the guest.
    if (a == 0x06) return;
    if (a == 0x40) byte = pci_io_bar_low_byte(byte, PM_BLOCK_SIZE);
    if (a == 0x90) byte = pci_io_bar_low_byte(byte, SMBUS_BLOCK_SIZE);
    if (a >= 0x40 && a <= 0x43 && byte != pci_conf[a]) pm_moved = true;
    if (a >= 0x90 && a <= 0x93 && byte != pci_conf[a]) smbus_moved = true;
    pci_conf[a] = byte;
  });
  // Remapping waits until all bytes are stored, so a multi-byte write of a base never maps a
  // half-written address. Rewriting the same value maps nothing.
  if (pm_moved) map_pm_block();
  if (smbus_moved) map_smbus_block();
}

void qz_acpi_ctrl_c::map_pm_block() {
  device_hub.dev_pci_bridge->pci_set_base_io(this, read_handler, write_handler, &pm_base,
                                             &pci_conf[0x40], PM_BLOCK_SIZE, pm_widths.mask,
                                             "ACPI PM base");
}

void qz_acpi_ctrl_c::map_smbus_block() {
  device_hub.dev_pci_bridge->pci_set_base_io(this, read_handler, write_handler, &sm_base,
                                             &pci_conf[0x90], SMBUS_BLOCK_SIZE, smbus_widths.mask,
                                             "ACPI SM base");
}

// --------------------------------------------------- start, reset and state

void qz_acpi_ctrl_c::init() {
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "acpi", "ACPI Controller");
  // The check keeps a repeated init() from registering a second timer.
  if (timer_index == TIMER_NONE)
    timer_index = pc_system.add_timer_ticks(
        this, timer_handler, uint64_t(pc_system.ticks_per_usec * 1000.0), false, false, "ACPI");
  // write_handler() acts on this port only when it falls inside a block: with pm_base 0xB040 it is
  // offset 4, the control register, for which pm_widths declares 2-byte accesses alone.
  device_hub.add_io_write_handler(this, write_handler, 0xB044, "ACPI", 4);
  std::memset(pci_conf, 0, sizeof(pci_conf));
  pm_base = sm_base = 0;
  pci_conf_set_identity(pci_conf, 0x8086, 0x7113, 0x03, 0x068000, 0x00);
  pci_conf[0x3D] = 0x01;
}

void qz_acpi_ctrl_c::reset(unsigned) {
  pci_conf_put(pci_conf, 0x04, 0x02800000, 4);
  pci_conf[0x3C] = 0;
  // Bit 0 set marks an I/O base in PCI; the address itself is zero.
  pci_conf_put(pci_conf, 0x40, 0x00000001, 4);
  pci_conf_put(pci_conf, 0x58, 0, 4);
  pci_conf[0x5F] = 0x90;
  pci_conf[0x63] = 0x60;
  pci_conf[0x67] = 0x98;
  pci_conf_put(pci_conf, 0x90, 0x00000001, 4);
  tmr_overflow_time = 0xFFFFFF;
  pmsts = pmen = pmcntrl = 0;
  smbus = {};
  // Drops an SCI still asserted and stops the overflow timer.
  acpi_update_sci();
}

// pm_base and sm_base are not saved: after_restore() maps the blocks again from the saved
// configuration bytes.
void qz_acpi_ctrl_c::register_state() {
  qz_state_list_c list("acpi", "ACPI Controller State");
  list.hex("pmsts", &pmsts).hex("pmen", &pmen).hex("pmcntrl", &pmcntrl);
  list.hex("tmr_overflow_time", &tmr_overflow_time);
  qz_state_list_c sm = list.list("smbus", "ACPI SMBus");
  sm.hex("stat", &smbus.stat)
      .hex("ctl", &smbus.ctl)
      .hex("cmd", &smbus.cmd)
      .hex("addr", &smbus.addr)
      .hex("data0", &smbus.data0)
      .hex("data1", &smbus.data1)
      .hex("index", &smbus.index);
  sm.list("data", "ACPI SMBus data").hex_each("0x%02x", smbus.data);
  device_hub.register_pci_config_state(list.get(), pci_conf);
}

void qz_acpi_ctrl_c::after_restore() {
  // A saved ring position past the 32 bytes would reach outside the ring.
  if (smbus.index >= sizeof(smbus.data)) {
    error("restored SMBus block position %u lies beyond the ring; using %u", smbus.index,
          unsigned(smbus.index % sizeof(smbus.data)));
    smbus.index = uint8_t(smbus.index % sizeof(smbus.data));
  }
  map_pm_block();
  map_smbus_block();
}
