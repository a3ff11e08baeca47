/*
 * Emulates a two-port OHCI USB host controller as a PCI function with a 4 KB register window.
 * Guest writes store list addresses and enable bits; a 1 ms timer then walks the endpoint
 * descriptors (EDs) in guest memory, turns their transfer descriptors (TDs) into packets for the
 * plugged devices and writes the outcome back by DMA. Finished TDs collect on a done queue, which
 * a later frame hands to the guest through the HCCA. Registers double as engine state, so a list
 * walk can resume in the next frame. init() must run before reset(), which plugs in the configured
 * devices.
 */
#include "devices/usb/ohci.h"

#include <cstring>

#include "devices/board/pci_config.h"
#include "devices/usb/root_ports.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

// The option handler is static and takes no object argument, so it finds the controller through
// this pointer. The destructor clears it only while it still names the object being destroyed, so
// a newer instance stays reachable.
qz_usb_ohci_c* the_usb_ohci = nullptr;

namespace {

qz_devmodel_c* create_ohci() { return new qz_usb_ohci_c(); }
// Constructing this object during static initialization ties the factory function to the device
// name, so nothing in this code has to call it.
const device_factory_registration registration(DEV_USB_OHCI, create_ohci);

// Also used, less one, as the mask for register offsets, so it must stay a power of two. The BAR
// masking in pci_write_handler() assumes the same 4 KB.
constexpr unsigned WINDOW_SIZE = 4096;

// Interrupt bits.
constexpr uint32_t INT_WDH = 1u << 1, INT_SF = 1u << 2, INT_FNO = 1u << 5, INT_RHSC = 1u << 6,
                   INT_MIE = 1u << 31;

// Condition codes.
enum {
  // These go into the top four bits of a TD's first dword. Values 14 and 15 mean the TD is still
  // open, which is why the code tests for "< 14" to recognise a finished one.
  CC_NOERROR = 0,
  CC_STALL = 4,
  CC_DEVICENOTRESPONDING = 5,
  CC_UNEXPECTEDPID = 7,
  CC_DATAOVERRUN = 8,
  CC_DATAUNDERRUN = 9,
  CC_BUFFEROVERRUN = 12,
  CC_NOTACCESSED = 15,
};

// Assembles the value byte by byte, so the guest's little-endian layout is kept whatever the byte
// order of the host.
uint32_t read_dword(uint32_t addr) {
  uint8_t b[4];
  physical_memory.dma_read_block(addr, 4, b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void write_dword(uint32_t addr, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  physical_memory.dma_write_block(addr, 4, b);
}

void write_word(uint32_t addr, uint16_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  physical_memory.dma_write_block(addr, 2, b);
}

// The transfer length of a descriptor from its buffer pointers: up to two
// pages, the second one that of the buffer's end.
int td_length(uint32_t cbp, uint32_t be) {
  // A zero pointer marks an empty transfer, such as the status stage of a control request; it
  // still goes to the device as a zero-length packet.
  if (cbp == 0 || be == 0) return 0;
  if ((cbp & ~0xFFFu) == (be & ~0xFFFu)) return int(be - cbp + 1);
  // be is the last byte, inclusive, and may lie in a page unrelated to that of cbp. With cbp
  // 0x1FC0 and be 0x503F this gives 0x03F - 0xFC0 + 0x1001 = 0x80: 64 bytes up to the end of the
  // first page and 64 from the start of the second.
  return int((be & 0xFFF) - (cbp & 0xFFF) + 0x1001);
}

}  // namespace

qz_usb_ohci_c::qz_usb_ohci_c()
    : HcControl(),
      HcCommandStatus(),
      HcInterruptStatus(0),
      HcInterruptEnable(INT_MIE),
      HcHCCA(0),
      HcPeriodCurrentED(0),
      HcControlHeadED(0),
      HcControlCurrentED(0),
      HcBulkHeadED(0),
      HcBulkCurrentED(0),
      HcDoneHead(0),
      HcFmInterval(),
      HcFmRemainingToggle(false),
      HcFmNumber(0),
      HcPeriodicStart(0),
      HcRhDescriptorA(),
      HcRhDescriptorB(),
      HcRhStatus(),
      ports(),
      base_addr(0),
      devfunc(0),
      pci_conf(),
      ohci_done_count(7),
      use_control_head(false),
      use_bulk_head(false),
      sof_time(0),
      timer_index(TIMER_NONE),
      packet(),
      budget(0) {
  set_prefix("OHCI");
  the_usb_ohci = this;
}

qz_usb_ohci_c::~qz_usb_ohci_c() {
  // base_addr is zero until a window has been mapped, so there is a handler to remove only when it
  // is set.
  if (base_addr)
    physical_memory.remove_memory_handler(mem_read, mem_write, base_addr,
                                          base_addr + WINDOW_SIZE - 1);
  // The options are unhooked before the devices go, so a menu change can't reach a port that is
  // being torn down.
  usb_unhook_port_options("ohci", PORTS);
  for (port_t& port : ports) usb_unplug_device(&port.device, port.state);
  if (the_usb_ohci == this) the_usb_ohci = nullptr;
}

// ------------------------------------------------------------ start, reset

void qz_usb_ohci_c::init() {
  // A TD spans at most two 4 KB pages, so 8192 bytes is the largest transfer and fits easily. The
  // packet's pointer is taken after the assignment because that may move the storage.
  buffer.assign(65536, 0);
  packet.data = buffer.data();
  // The timer is created once and kept if init() runs again; a second one would run two frames per
  // millisecond.
  if (timer_index == TIMER_NONE)
    timer_index = pc_system.add_timer_ticks(this, frame_timer,
                                            uint64_t(pc_system.ticks_per_usec * 1000.0), true,
                                            true, "ohci.frame_timer");
  // The slot comes from the pci.slot option that names this function.
  devfunc = 0;
  if (!device_hub.dev_pci_bridge->is_pci_slot_device("usb_ohci"))
    panic("usb_ohci needs a pci.slot option naming it; the controller is not on the bus");
  else
    device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "usb_ohci",
                                                      "Experimental USB OHCI");
  // The configuration space is merely cleared here. Identity, BAR and interrupt pin are filled in
  // by a hardware reset.
  std::memset(pci_conf, 0, sizeof(pci_conf));
  base_addr = 0;
  ohci_done_count = 7;
  use_control_head = use_bulk_head = false;
  sof_time = 0;
  light.init("OHCI", "OHCI i/o light");
  usb_hook_port_options("ohci", PORTS, usb_param_handler, this);
  for (int p = 0; p < PORTS; p++) {
    ports[p].device = nullptr;
    ports[p].HcRhPortStatus.ccs = ports[p].HcRhPortStatus.csc = false;
  }
}

// A hardware reset rebuilds the PCI configuration space first; other reset types leave it, and so
// the guest's BAR setting, as it is. Both then reset the operational registers and bring the ports
// up again.
void qz_usb_ohci_c::reset(unsigned type) {
  if (type == RESET_HARDWARE) {
    std::memset(pci_conf, 0, sizeof(pci_conf));
    pci_conf_set_identity(pci_conf, 0x11C1, 0x5803, 0x11, 0x0C0310, 0x00);
    pci_conf[0x04] = 0x06;
    pci_conf[0x06] = 0x10;
    pci_conf[0x07] = 0x02;
    pci_conf[0x0D] = 0x40;
    pci_conf_put(pci_conf, 0x10, 0xE1500000u, 4);
    pci_conf_put(pci_conf, 0x2C, 0x580311C1u, 4);
    // The capabilities pointer: it must match the offset 0x50 to which the eight-byte block is
    // copied below.
    pci_conf[0x34] = 0x50;
    pci_conf[0x3C] = 0x0B;
    pci_conf[0x3D] = 0x04;
    pci_conf[0x3E] = 0x03;
    pci_conf[0x3F] = 0x56;
    const uint8_t pm[8] = {0x01, 0x00, 0x02, 0x76, 0x00, 0x20, 0x00, 0x1F};
    std::memcpy(pci_conf + 0x50, pm, sizeof(pm));
  }
  reset_controller();
  // An already plugged device is announced again; an empty port gets the device its option names.
  // This is where the configured devices first appear, as init() leaves the ports empty.
  for (int p = 0; p < PORTS; p++) {
    if (ports[p].device)
      connect(p);
    else
      create_device(p);
  }
}

// Puts the operational registers back to their defaults, for both a machine reset and the guest's
// own HCR command. It touches neither the PCI configuration space nor the plugged devices.
void qz_usb_ohci_c::reset_controller() {
  HcControl = {};
  HcCommandStatus = {};
  HcInterruptStatus = 0;
  HcInterruptEnable = INT_MIE;
  HcHCCA = HcPeriodCurrentED = HcControlHeadED = HcControlCurrentED = 0;
  HcBulkHeadED = HcBulkCurrentED = HcDoneHead = 0;
  HcFmInterval = {};
  // 0x2EDF is 11999, so a frame lasts 12000 bit times: 1 ms at 12 Mbit/s.
  HcFmInterval.fi = 0x2EDF;
  HcFmRemainingToggle = false;
  HcFmNumber = 0;
  HcPeriodicStart = 0;
  HcRhDescriptorA = {};
  HcRhDescriptorA.ndp = PORTS;
  // Global switching: firmware that only sets global power and then writes
  // PPCM finds both ports powered; drivers that switch ports one by one
  // still can.
  HcRhDescriptorA.psm = false;
  HcRhDescriptorA.ocpm = true;
  HcRhDescriptorA.potpgt = 0x10;
  HcRhDescriptorB = {};
  HcRhDescriptorB.ppcm = 0x0006;
  HcRhStatus = {};
  // Seven means that no done-queue write is due. It equals the largest delay a TD can ask for, so
  // any smaller request replaces it.
  ohci_done_count = 7;
  // The connection bits describe what is physically plugged in, so they survive. Everything else
  // is cleared, including port power, and a port register then reads as zero until the guest
  // powers the port.
  for (port_t& port : ports) {
    bool ccs = port.HcRhPortStatus.ccs, csc = port.HcRhPortStatus.csc;
    port.HcRhPortStatus = {};
    port.HcRhPortStatus.ccs = ccs;
    port.HcRhPortStatus.csc = csc;
  }
  update_irq();
}

// Unlike a hardware reset, this leaves the controller in the suspend state, so frames don't run
// until the guest selects the operational state. Connected devices get a reset message so that
// their state matches the cleared controller.
void qz_usb_ohci_c::software_reset() {
  reset_controller();
  HcControl.hcfs = 3;  // UsbSuspend
  for (port_t& port : ports)
    if (port.HcRhPortStatus.ccs && port.device) usb_device_c::send_reset_msg(port.device);
}

// ------------------------------------------------------------------- ports

void qz_usb_ohci_c::create_device(int p) {
  qz_param_string_c* option = usb_port_option("ohci", p);
  if (option && usb_plug_device(option->getptr(), this, &ports[p].device, ports[p].state))
    connect(p);
}

// Shows a plugged device to the guest, initialising it first if it isn't connected yet. If that
// fails the device is unplugged, so callers must check the port's device pointer again afterwards.
void qz_usb_ohci_c::connect(int p) {
  port_t& port = ports[p];
  if (!port.device->connected && !port.device->init()) {
    disconnect(p);
    return;
  }
  bool was = port.HcRhPortStatus.ccs;
  port.HcRhPortStatus.ccs = true;
  if (port.device->speed == USB_SPEED_LOW) port.HcRhPortStatus.lsda = true;
  // The change bit is set only on a real transition from empty to connected; announcing a device
  // again after a reset must not look like a new plug.
  if (!was) port.HcRhPortStatus.csc = true;
  set_interrupt(INT_RHSC);
}

// Change bits are raised only for states that were really on, so dropping a port that was
// connected but not enabled sets csc and leaves pesc alone. The old values are read before the
// status bits are cleared.
void qz_usb_ohci_c::disconnect(int p) {
  port_t& port = ports[p];
  bool was_ccs = port.HcRhPortStatus.ccs, was_pes = port.HcRhPortStatus.pes;
  port.HcRhPortStatus.ccs = port.HcRhPortStatus.pes = port.HcRhPortStatus.lsda = false;
  if (was_ccs) port.HcRhPortStatus.csc = true;
  if (was_pes) port.HcRhPortStatus.pesc = true;
  usb_unplug_device(&port.device, port.state);
  set_interrupt(INT_RHSC);
}

// The reset finishes within the register write: the guest finds the port enabled and prsc set at
// once, and prs is not seen set. Connection bits are carried over, so connect() raises no new
// connection change.
void qz_usb_ohci_c::port_reset(int p) {
  port_t& port = ports[p];
  bool ccs = port.HcRhPortStatus.ccs, csc = port.HcRhPortStatus.csc;
  port.HcRhPortStatus = {};
  port.HcRhPortStatus.ccs = ccs;
  port.HcRhPortStatus.csc = csc;
  port.HcRhPortStatus.pps = port.HcRhPortStatus.pes = port.HcRhPortStatus.prsc = true;
  if (port.device) {
    port.HcRhPortStatus.lsda = port.device->speed == USB_SPEED_LOW;
    connect(p);
    // The pointer is tested again because connect() unplugs the device when its initialisation
    // fails.
    if (port.device) usb_device_c::send_reset_msg(port.device);
  }
  set_interrupt(INT_RHSC);
}

const char* qz_usb_ohci_c::usb_param_handler(qz_param_string_c* param, int set, const char*,
                                             const char* value, int) {
  qz_usb_ohci_c* self = the_usb_ohci;
  if (!set || !self) return value;
  int p = usb_option_port(param, PORTS, self);
  if (p < 0) return value;
  if (usb_empty_device_string(value)) {
    // An empty value unplugs. A device name takes effect only on a free port, so replacing a
    // device needs an empty value first.
    if (self->ports[p].HcRhPortStatus.ccs && self->ports[p].device) self->disconnect(p);
  } else if (!self->ports[p].HcRhPortStatus.ccs) {
    self->create_device(p);
  }
  return value;
}

// --------------------------------------------------------------- registers

bool qz_usb_ohci_c::mem_read(uint32_t addr, unsigned len, void* data, void* param) {
  qz_usb_ohci_c* self = static_cast<qz_usb_ohci_c*>(param);
  if (len != 4 || (addr & 3)) return true;
  uint32_t v = self->read_register((addr - self->base_addr) & (WINDOW_SIZE - 1));
  std::memcpy(data, &v, 4);
  return true;
}

bool qz_usb_ohci_c::mem_write(uint32_t addr, unsigned len, void* data, void* param) {
  qz_usb_ohci_c* self = static_cast<qz_usb_ohci_c*>(param);
  // Registers are reachable only as aligned dwords. Other accesses are still claimed by returning
  // true, but change nothing.
  if (len != 4 || (addr & 3)) return true;
  uint32_t v;
  std::memcpy(&v, data, 4);
  self->write_register((addr - self->base_addr) & (WINDOW_SIZE - 1), v);
  return true;
}

uint32_t qz_usb_ohci_c::port_register(int p) const {
  const auto& s = ports[p].HcRhPortStatus;
  // An unpowered port hides its whole state, even a device that is plugged in. That is why bit 8,
  // the power bit, can be a constant in the value below.
  if (!s.pps) return 0;
  return uint32_t(s.ccs) | uint32_t(s.pes) << 1 | uint32_t(s.pss) << 2 | uint32_t(s.poci) << 3 |
         uint32_t(s.prs) << 4 | 1u << 8 | uint32_t(s.lsda) << 9 | uint32_t(s.csc) << 16 |
         uint32_t(s.pesc) << 17 | uint32_t(s.pssc) << 18 | uint32_t(s.ocic) << 19 |
         uint32_t(s.prsc) << 20;
}

// Computes the frame counter on demand from the time since the frame began, at 12 bit times per
// microsecond. 500 µs into a default frame it gives 11999 - 6000 = 5999; once the interval is used
// up the count stays at zero.
uint32_t qz_usb_ohci_c::fm_remaining() const {
  uint32_t frt = uint32_t(HcFmRemainingToggle) << 31;
  if (HcControl.hcfs != 2) return frt;
  uint32_t elapsed = uint32_t(((pc_system.now_usec() - sof_time) * 12) & 0xFFFF);
  return HcFmInterval.fi >= elapsed ? frt | (HcFmInterval.fi - elapsed) : frt;
}

uint32_t qz_usb_ohci_c::read_register(unsigned offset) {
  switch (offset) {
    case 0x00: return 0x110;
    case 0x04:
      return HcControl.cbsr | uint32_t(HcControl.ple) << 2 | uint32_t(HcControl.ie) << 3 |
             uint32_t(HcControl.cle) << 4 | uint32_t(HcControl.ble) << 5 | HcControl.hcfs << 6 |
             uint32_t(HcControl.ir) << 8 | uint32_t(HcControl.rwc) << 9 |
             uint32_t(HcControl.rwe) << 10;
    case 0x08:
      return uint32_t(HcCommandStatus.hcr) | uint32_t(HcCommandStatus.clf) << 1 |
             uint32_t(HcCommandStatus.blf) << 2 | uint32_t(HcCommandStatus.ocr) << 3 |
             HcCommandStatus.soc << 16;
    case 0x0C: return HcInterruptStatus;
    case 0x10:
    // The enable and disable registers are two write ports onto one mask, so both read back the
    // same value.
    case 0x14: return HcInterruptEnable;
    case 0x18: return HcHCCA;
    case 0x1C: return HcPeriodCurrentED;
    case 0x20: return HcControlHeadED;
    case 0x24: return HcControlCurrentED;
    case 0x28: return HcBulkHeadED;
    case 0x2C: return HcBulkCurrentED;
    case 0x30: return HcDoneHead;
    case 0x34:
      return HcFmInterval.fi | HcFmInterval.fsmps << 16 | uint32_t(HcFmInterval.fit) << 31;
    case 0x38: return fm_remaining();
    case 0x3C: return HcFmNumber;
    case 0x40: return HcPeriodicStart;
    case 0x44: return 0x628;
    case 0x48:
      return HcRhDescriptorA.ndp | uint32_t(HcRhDescriptorA.psm) << 8 |
             uint32_t(HcRhDescriptorA.nps) << 9 | uint32_t(HcRhDescriptorA.ocpm) << 11 |
             uint32_t(HcRhDescriptorA.nocp) << 12 | HcRhDescriptorA.potpgt << 24;
    case 0x4C: return HcRhDescriptorB.dr | HcRhDescriptorB.ppcm << 16;
    case 0x50:
      return uint32_t(HcRhStatus.lps) | uint32_t(HcRhStatus.oci) << 1 |
             uint32_t(HcRhStatus.drwe) << 15 | uint32_t(HcRhStatus.ocic) << 17 |
             uint32_t(HcRhStatus.crwe) << 31;
    case 0x54: return port_register(0);
    case 0x58: return port_register(1);
    default: return 0;
  }
}

void qz_usb_ohci_c::write_register(unsigned offset, uint32_t v) {
  switch (offset) {
    case 0x04: {
      uint32_t old_hcfs = HcControl.hcfs;
      HcControl.cbsr = v & 3;
      HcControl.ple = (v >> 2) & 1;
      HcControl.ie = (v >> 3) & 1;
      HcControl.cle = (v >> 4) & 1;
      HcControl.ble = (v >> 5) & 1;
      HcControl.hcfs = (v >> 6) & 3;
      HcControl.ir = (v >> 8) & 1;
      HcControl.rwc = (v >> 9) & 1;
      HcControl.rwe = (v >> 10) & 1;
      if (HcControl.hcfs == 2) {
        // State 2 is operational. On entering it from another state, both lists are told to drop
        // any position left from before and start over from their heads.
        HcFmRemainingToggle = false;
        if (old_hcfs != 2) use_control_head = use_bulk_head = true;
      }
      break;
    }
    case 0x08:
      // These bits can only be set from here; writing zeros does nothing. The controller itself
      // clears the list-filled bits when a walk starts.
      if (v & 8) HcCommandStatus.ocr = true;
      if (v & 4) HcCommandStatus.blf = true;
      if (v & 2) HcCommandStatus.clf = true;
      if (v & 1) {
        HcCommandStatus.hcr = true;
        software_reset();
        HcCommandStatus.hcr = false;
      }
      break;
    case 0x0C:
      // Writing a one clears that bit. Acknowledging WDH also lets run_frame() publish the next
      // done queue.
      HcInterruptStatus &= ~v;
      update_irq();
      break;
    case 0x10:
      HcInterruptEnable |= v & 0xC000007Fu;
      update_irq();
      break;
    case 0x14:
      HcInterruptEnable &= ~v;
      update_irq();
      break;
    // The HCCA is 256-byte aligned and descriptors are 16-byte aligned, so the low bits are
    // dropped here and in the pointer registers that follow.
    case 0x18: HcHCCA = v & 0xFFFFFF00u; break;
    case 0x1C: HcPeriodCurrentED = v & ~0xFu; break;
    case 0x20: HcControlHeadED = v & ~0xFu; break;
    case 0x24: HcControlCurrentED = v & ~0xFu; break;
    case 0x28: HcBulkHeadED = v & ~0xFu; break;
    case 0x2C: HcBulkCurrentED = v & ~0xFu; break;
    case 0x30: HcDoneHead = v & ~0xFu; break;
    case 0x34:
      HcFmInterval.fi = v & 0x3FFF;
      HcFmInterval.fsmps = (v >> 16) & 0x7FFF;
      HcFmInterval.fit = (v >> 31) & 1;
      break;
    case 0x40: HcPeriodicStart = v & 0x3FFF; break;
    case 0x48:
      // The port count isn't writable and keeps the value set by reset_controller().
      HcRhDescriptorA.potpgt = v >> 24;
      HcRhDescriptorA.nocp = (v >> 12) & 1;
      HcRhDescriptorA.ocpm = (v >> 11) & 1;
      HcRhDescriptorA.nps = (v >> 9) & 1;
      HcRhDescriptorA.psm = (v >> 8) & 1;
      break;
    case 0x4C:
      HcRhDescriptorB.ppcm = v >> 16;
      HcRhDescriptorB.dr = v & 0xFFFF;
      break;
    case 0x50:
      if (v & (1u << 31)) HcRhStatus.drwe = false;
      if (v & (1u << 15)) HcRhStatus.drwe = true;
      if (v & (1u << 17)) HcRhStatus.ocic = false;
      if (v & ((1u << 16) | 1u)) {
        // Bit 16 turns power on and bit 0 turns it off; if both are written, on wins. A port is
        // left out only when per-port switching is selected and its ppcm bit, bit 1 for the first
        // port, is set.
        bool power = (v & (1u << 16)) != 0;
        for (int p = 0; p < PORTS; p++)
          if (!HcRhDescriptorA.psm || !(HcRhDescriptorB.ppcm & (1u << (p + 1))))
            ports[p].HcRhPortStatus.pps = power;
      }
      break;
    case 0x54: write_port(0, v); break;
    case 0x58: write_port(1, v); break;
    default: break;
  }
}

void qz_usb_ohci_c::write_port(int p, uint32_t v) {
  auto& s = ports[p].HcRhPortStatus;
  if (v & 1) s.pes = false;
  if (v & 2) {
    // Enabling, suspending or resetting an empty port doesn't act on it but raises csc, which
    // tells the driver that the device has gone.
    if (s.ccs)
      s.pes = true;
    else
      s.csc = true;
  }
  if (v & 4) {
    if (s.ccs)
      s.pss = true;
    else
      s.csc = true;
  }
  if (v & 0x10) {
    if (s.ccs)
      port_reset(p);
    else
      s.csc = true;
  }
  if (v & 0x100) s.pps = true;
  if (v & 0x200) s.pps = false;
  if (v & (1u << 16)) s.csc = (v & 0x16) != 0;
  if (v & (1u << 17)) s.pesc = false;
  if (v & (1u << 18)) s.pssc = false;
  if (v & (1u << 19)) s.ocic = false;
  if (v & (1u << 20)) s.prsc = false;
}

void qz_usb_ohci_c::set_interrupt(uint32_t bits) {
  HcInterruptStatus |= bits;
  update_irq();
}

// Recomputes the line from status and mask, so it has to follow each change to either. The line is
// a level: it stays up until the guest clears or masks the last pending source. A zero devfunc
// means there is no bus slot to signal.
void qz_usb_ohci_c::update_irq() {
  bool level = (HcInterruptEnable & INT_MIE) && (HcInterruptStatus & HcInterruptEnable) != 0;
  if (devfunc) device_hub.dev_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
}

// ------------------------------------------------------------------ frames

void qz_usb_ohci_c::frame_timer(void* owner) { static_cast<qz_usb_ohci_c*>(owner)->run_frame(); }

// Runs one frame: publish the frame number, hand over a due done queue, then work through the
// control, bulk and periodic lists. The done queue comes first, so TDs finished in this frame are
// reported in a later one at the earliest.
void qz_usb_ohci_c::run_frame() {
  if (HcControl.hcfs != 2) return;
  HcFmRemainingToggle = HcFmInterval.fit;
  sof_time = pc_system.now_usec();
  HcFmNumber = (HcFmNumber + 1) & 0xFFFF;
  write_word(HcHCCA + 0x80, uint16_t(HcFmNumber));
  write_word(HcHCCA + 0x82, 0);
  // The overflow interrupt marks a change of bit 15 of the frame number, which happens at these
  // two values.
  if (HcFmNumber == 0 || HcFmNumber == 0x8000) set_interrupt(INT_FNO);
  set_interrupt(INT_SF);
  // While WDH is unacknowledged the guest may still be reading the last queue head, so nothing is
  // overwritten and finished TDs keep gathering on HcDoneHead.
  if (ohci_done_count == 0 && !(HcInterruptStatus & INT_WDH)) {
    uint32_t head = HcDoneHead;
    // Bit 0 of the stored head tells the driver that other enabled interrupts are pending too.
    // Descriptor addresses are 16-byte aligned, so the bit is free.
    if (HcInterruptStatus & HcInterruptEnable) head |= 1;
    write_dword(HcHCCA + 0x84, head);
    HcDoneHead = 0;
    ohci_done_count = 7;
    set_interrupt(INT_WDH);
  }
  // A TD retired with delay 2 in frame N leaves the count at 2; frames N+1 and N+2 lower it to 0,
  // and frame N+3 writes the queue. Delay 0 is served in frame N+1.
  if (ohci_done_count != 7 && ohci_done_count != 0) ohci_done_count--;

  // One allowance covers the EDs and TDs of all three lists, so descriptors that link in a circle
  // can't hang the emulator.
  budget = FRAME_VISIT_BUDGET;
  if (HcControl.cle &&
      run_list(&HcControlCurrentED, HcControlHeadED, &use_control_head, &HcCommandStatus.clf))
    HcCommandStatus.clf = true;
  if (HcControl.ble &&
      run_list(&HcBulkCurrentED, HcBulkHeadED, &use_bulk_head, &HcCommandStatus.blf))
    HcCommandStatus.blf = true;
  if (HcControl.ple) {
    // The HCCA starts with 32 list heads, picked by the low five bits of the frame number: frame
    // 0x23 uses entry 3, at offset 12. An endpoint is polled more often the more of these lists it
    // is linked into.
    uint32_t ed_addr = read_dword(HcHCCA + (HcFmNumber & 0x1F) * 4) & ~0xFu;
    while (ed_addr && budget-- > 0) {
      uint32_t ed[4];
      for (int i = 0; i < 4; i++) ed[i] = read_dword(ed_addr + 4u * unsigned(i));
      process_ed(ed_addr, ed);
      ed_addr = ed[3] & ~0xFu;
    }
  }
}

// Walks a control or bulk list and returns true if an endpoint still has work waiting, in which
// case the caller sets the filled bit again for the next frame. If the budget runs out, *current
// keeps its place and the walk resumes there.
bool qz_usb_ohci_c::run_list(uint32_t* current, uint32_t head, bool* use_head, bool* filled) {
  bool pending = false;
  if (*use_head) {
    *current = 0;
    *use_head = false;
  }
  // A finished list is restarted only when the filled bit is set. The bit is cleared before the
  // walk, so that the caller can raise it again for endpoints that answered NAK.
  if (*current == 0 && *filled) {
    *current = head;
    *filled = false;
  }
  while (*current && budget-- > 0) {
    uint32_t ed[4];
    for (int i = 0; i < 4; i++) ed[i] = read_dword(*current + 4u * unsigned(i));
    if (!process_ed(*current, ed)) pending = true;
    *current = ed[3] & ~0xFu;
  }
  return pending;
}

// Runs the TDs queued on one endpoint. ed[1] is the tail and ed[2] the head, whose bit 0 is the
// halt flag and bit 1 the toggle carry. Returns false only when a device answered NAK; halted,
// skipped and empty endpoints count as done.
bool qz_usb_ohci_c::process_ed(uint32_t ed_addr, uint32_t ed[4]) {
  bool halted = ed[2] & 1;
  bool skip = (ed[0] >> 14) & 1;
  if (halted || skip || (ed[1] & ~0xFu) == (ed[2] & ~0xFu)) return true;
  if ((ed[0] >> 15) & 1) {
    write_dword(ed_addr + 8, ed[2]);
    return true;
  }
  bool done = true;
  while ((ed[1] & ~0xFu) != (ed[2] & ~0xFu) && !(ed[2] & 1) && budget-- > 0) {
    uint32_t td_addr = ed[2] & ~0xFu;
    uint32_t td[4];
    for (int i = 0; i < 4; i++) td[i] = read_dword(td_addr + 4u * unsigned(i));
    td_result_t r = process_td(ed, td);
    if (r == TD_NOT_PROCESSED) break;
    if (r == TD_NAKED) {
      // No data now: the descriptor stays queued as it is, for a later try.
      done = false;
      break;
    }
    // The TD has finished, well or not. The head moves on but keeps its halt and carry bits, and
    // the TD is pushed onto the front of the done queue, which therefore lists the newest first.
    // An OUT TD with data left still has code 14 or 15 and goes round the loop again.
    if ((td[0] >> 28) < 14) {
      ed[2] = (td[2] & ~0xFu) | (ed[2] & 3);
      td[2] = HcDoneHead;
      HcDoneHead = td_addr;
      int di = int((td[0] >> 21) & 7);
      // The shortest delay asked for wins, since the whole queue is delivered at once.
      if (di < ohci_done_count) ohci_done_count = di;
    }
    // The fourth dword, the buffer end, isn't changed by processing, so three are enough.
    for (int i = 0; i < 3; i++) write_dword(td_addr + 4u * unsigned(i), td[i]);
  }
  write_dword(ed_addr + 8, ed[2]);
  return done;
}

// Fetches a TD's data into the buffer, joining the two pieces when it crosses a page. The second
// piece starts at the beginning of the page holding be, which need not follow the first page in
// memory.
void qz_usb_ohci_c::copy_from_guest(uint32_t cbp, uint32_t be, int len) {
  int first = int(0x1000 - (cbp & 0xFFF));
  if (first >= len) {
    physical_memory.dma_read_block(cbp, uint32_t(len), buffer.data());
    return;
  }
  physical_memory.dma_read_block(cbp, uint32_t(first), buffer.data());
  physical_memory.dma_read_block(be & ~0xFFFu, uint32_t(len - first), buffer.data() + first);
}

void qz_usb_ohci_c::copy_to_guest(uint32_t cbp, uint32_t be, int len) {
  int first = int(0x1000 - (cbp & 0xFFF));
  if (first >= len) {
    physical_memory.dma_write_block(cbp, uint32_t(len), buffer.data());
    return;
  }
  physical_memory.dma_write_block(cbp, uint32_t(first), buffer.data());
  physical_memory.dma_write_block(be & ~0xFFFu, uint32_t(len - first), buffer.data() + first);
}

// Tries the ports in turn. USB_RET_NODEV passes the packet on to the next port; any other answer,
// including NAK or an error, is final.
int qz_usb_ohci_c::offer(usb_packet_t* p) {
  for (port_t& port : ports) {
    // A disabled port passes nothing to its device.
    if (!port.device || !port.HcRhPortStatus.ccs || !port.HcRhPortStatus.pes) continue;
    int r = port.device->handle_packet(p);
    if (r != USB_RET_NODEV) return r;
  }
  return USB_RET_NODEV;
}

// Carries out one step of a TD and edits the ED and TD copies in place; process_ed() writes them
// back. A TD whose code is already below 14 is refused, so it isn't run twice.
qz_usb_ohci_c::td_result_t qz_usb_ohci_c::process_td(uint32_t ed[4], uint32_t td[4]) {
  if ((td[0] >> 28) < 14) return TD_NOT_PROCESSED;
  unsigned d = (ed[0] >> 11) & 3;
  // The TD's own direction counts only if the ED doesn't fix one, as on control endpoints, where
  // setup, data and status stages share a queue.
  unsigned dp = (td[0] >> 19) & 3;
  int pid;
  if (d == 1)
    pid = USB_TOKEN_OUT;
  else if (d == 2)
    pid = USB_TOKEN_IN;
  else
    pid = dp == 0 ? USB_TOKEN_SETUP : dp == 1 ? USB_TOKEN_OUT : dp == 2 ? USB_TOKEN_IN : 0;
  uint32_t cbp = td[1], be = td[3];
  int len = td_length(cbp, be);
  int mps = int((ed[0] >> 16) & 0x7FF);
  if (len) light.light(pid == USB_TOKEN_OUT);

  auto set_cc = [&](unsigned cc, unsigned ec) {
    td[0] = (td[0] & ~(0xFu << 28) & ~(3u << 26)) | cc << 28 | ec << 26;
  };
  // Fails the TD and stops its endpoint. The halt bit ends the loop in process_ed() and keeps
  // later frames off the endpoint until the driver clears it.
  auto halt = [&](unsigned cc) {
    set_cc(cc, 3);
    ed[2] |= 1;
  };
  auto toggle = [&]() {
    // With bit 25 set the TD holds its own toggle in bit 24; otherwise the ED's carry bit is used.
    // Either way the next value ends up in the carry: a TD starting at DATA0 goes to 1, so the
    // following packet is DATA1.
    if (td[0] & (1u << 25)) {
      td[0] ^= 1u << 24;
      ed[2] = (ed[2] & ~2u) | ((td[0] >> 23) & 2u);
    } else {
      ed[2] ^= 2u;
    }
  };
  auto advance = [&](int r) {
    uint32_t next = cbp + uint32_t(r);
    // Past the end of the first page the pointer continues in the page of be. From cbp 0x1FC0 with
    // be 0x503F, 64 bytes lead to 0x5000, not 0x2000.
    if ((cbp & 0xFFF) + uint32_t(r) >= 0x1000) next = (next & 0xFFF) | (be & ~0xFFFu);
    td[1] = next;
  };

  if (pid == 0) {
    set_cc(CC_UNEXPECTEDPID, 3);
    return TD_DONE;
  }
  packet.pid = pid;
  packet.devaddr = uint8_t(ed[0] & 0x7F);
  packet.devep = uint8_t((ed[0] >> 7) & 0xF);
  packet.data = buffer.data();
  packet.owner = nullptr;
  int r;
  if (pid == USB_TOKEN_IN) {
    // An IN asks for the whole buffer in one call, while an OUT passes at most one maximum-size
    // packet at a time.
    packet.len = len;
    r = offer(&packet);
    // The answer never reaches past the descriptor's buffer.
    if (r > len) {
      if (len) copy_to_guest(cbp, be, len);
      halt(CC_DATAOVERRUN);
      return TD_DONE;
    }
    if (r > 0) copy_to_guest(cbp, be, r);
  } else {
    packet.len = len < mps ? len : mps;
    if (len) copy_from_guest(cbp, be, len);
    r = offer(&packet);
    // A setup packet has a fixed size of eight bytes, so an accepted one counts as eight whatever
    // number the device returned.
    if (pid == USB_TOKEN_SETUP && r >= 0) r = 8;
  }

  // NAK must be caught before the error test, as it changes neither descriptor and halts nothing.
  if (r == USB_RET_NAK) return TD_NAKED;
  if (r < 0) {
    halt(r == USB_RET_NODEV   ? CC_DEVICENOTRESPONDING
         : r == USB_RET_STALL ? CC_STALL
                              : CC_BUFFEROVERRUN);
    return TD_DONE;
  }
  if (pid == USB_TOKEN_SETUP && len != 8) {
    halt(CC_DATAUNDERRUN);
    return TD_DONE;
  }
  if (r == len) {
    // A zero buffer pointer tells the driver that the whole buffer was transferred.
    td[1] = 0;
    toggle();
    set_cc(CC_NOERROR, 0);
    return TD_DONE;
  }
  if (pid == USB_TOKEN_IN) {
    // Bit 18 allows a short answer. The pointer is then left just past the last byte received, so
    // the driver can work out the length; without the bit, a short answer halts the endpoint.
    if (td[0] & (1u << 18)) {
      advance(r);
      toggle();
      set_cc(CC_NOERROR, 0);
    } else {
      halt(CC_DATAUNDERRUN);
    }
    return TD_DONE;
  }
  // OUT: the next packet of the descriptor follows at once; a device that
  // takes nothing would make no progress, so that ends the descriptor.
  if (r > 0 && r <= mps) {
    // The condition code stays open here, so process_ed() calls again. 100 bytes with a packet
    // size of 64 go out as 64, then as 36, which equals the remaining length and completes the TD.
    advance(r);
    toggle();
    return TD_DONE;
  }
  halt(CC_DATAUNDERRUN);
  return TD_DONE;
}

// --------------------------------------------------------------------- PCI

uint32_t qz_usb_ohci_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_usb_ohci_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  // Writes starting in this range are dropped, which keeps the subsystem ID and the capabilities
  // pointer fixed.
  if (address >= 0x14 && address <= 0x34) return;
  bool bar_changed = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    switch (a) {
      // Only the memory-space and bus-master enable bits of the command register can be set.
      case 0x04: pci_conf[a] = byte & 0x06; break;
      case 0x05:
      case 0x06:
      case 0x3D:
      case 0x3E:
      case 0x3F: break;
      // The low 12 BAR bits read back as zero. A guest that writes all ones reads 0xFFFFF000 and
      // so learns that the window is 4 KB.
      case 0x10: pci_conf[a] = 0; break;
      case 0x11:
        byte &= 0xF0;
        [[fallthrough]];
      case 0x12:
      case 0x13:
        if (pci_conf[a] != byte) bar_changed = true;
        pci_conf[a] = byte;
        break;
      default: pci_conf[a] = byte; break;
    }
  });
  // Remapping waits until all bytes are stored, so a dword write to the BAR moves the window once
  // and not through half-written addresses.
  if (bar_changed) set_mem_window();
}

void qz_usb_ohci_c::set_mem_window() {
  device_hub.dev_pci_bridge->pci_set_base_mem(this, mem_read, mem_write, &base_addr,
                                              &pci_conf[0x10], WINDOW_SIZE);
}

// ------------------------------------------------------------- saved state

void qz_usb_ohci_c::register_state() {
  qz_state_list_c list("usb_ohci", "USB OHCI State");
  qz_state_list_c hub = list.list("hub");
  hub.list("HcControl")
      .flag("rwe", &HcControl.rwe)
      .flag("rwc", &HcControl.rwc)
      .flag("ir", &HcControl.ir)
      .hex("hcfs", &HcControl.hcfs)
      .flag("ble", &HcControl.ble)
      .flag("cle", &HcControl.cle)
      .flag("ie", &HcControl.ie)
      .flag("ple", &HcControl.ple)
      .hex("cbsr", &HcControl.cbsr);
  hub.list("HcCommandStatus")
      .hex("soc", &HcCommandStatus.soc)
      .flag("ocr", &HcCommandStatus.ocr)
      .flag("blf", &HcCommandStatus.blf)
      .flag("clf", &HcCommandStatus.clf)
      .flag("hcr", &HcCommandStatus.hcr);
  hub.hex("HcInterruptStatus", &HcInterruptStatus)
      .hex("HcInterruptEnable", &HcInterruptEnable)
      .hex("HcHCCA", &HcHCCA)
      .hex("HcPeriodCurrentED", &HcPeriodCurrentED)
      .hex("HcControlHeadED", &HcControlHeadED)
      .hex("HcControlCurrentED", &HcControlCurrentED)
      .hex("HcBulkHeadED", &HcBulkHeadED)
      .hex("HcBulkCurrentED", &HcBulkCurrentED)
      .hex("HcDoneHead", &HcDoneHead);
  hub.list("HcFmInterval")
      .flag("fit", &HcFmInterval.fit)
      .hex("fsmps", &HcFmInterval.fsmps)
      .hex("fi", &HcFmInterval.fi);
  hub.flag("HcFmRemainingToggle", &HcFmRemainingToggle)
      .hex("HcFmNumber", &HcFmNumber)
      .hex("HcPeriodicStart", &HcPeriodicStart);
  hub.list("HcRhDescriptorA")
      .hex("potpgt", &HcRhDescriptorA.potpgt)
      .flag("nocp", &HcRhDescriptorA.nocp)
      .flag("ocpm", &HcRhDescriptorA.ocpm)
      .flag("dt", &HcRhDescriptorA.dt)
      .flag("nps", &HcRhDescriptorA.nps)
      .flag("psm", &HcRhDescriptorA.psm)
      .hex("ndp", &HcRhDescriptorA.ndp);
  hub.list("HcRhDescriptorB").hex("ppcm", &HcRhDescriptorB.ppcm).hex("dr", &HcRhDescriptorB.dr);
  hub.list("HcRhStatus")
      .flag("crwe", &HcRhStatus.crwe)
      .flag("ocic", &HcRhStatus.ocic)
      .flag("lpsc", &HcRhStatus.lpsc)
      .flag("drwe", &HcRhStatus.drwe)
      .flag("oci", &HcRhStatus.oci)
      .flag("lps", &HcRhStatus.lps);
  for (int p = 0; p < PORTS; p++) {
    auto& s = ports[p].HcRhPortStatus;
    qz_state_list_c pl = hub.list(state_index_name("port%u", size_t(p + 1)));
    pl.list("HcRhPortStatus")
        .flag("prsc", &s.prsc)
        .flag("ocic", &s.ocic)
        .flag("pssc", &s.pssc)
        .flag("pesc", &s.pesc)
        .flag("csc", &s.csc)
        .flag("lsda", &s.lsda)
        .flag("pps", &s.pps)
        .flag("prs", &s.prs)
        .flag("poci", &s.poci)
        .flag("pss", &s.pss)
        .flag("pes", &s.pes)
        .flag("ccs", &s.ccs);
    // The list is kept even for an empty port, because a device plugged in later is handed it by
    // create_device().
    ports[p].state = pl.list("device").get();
    if (ports[p].device) ports[p].device->register_state(ports[p].state);
  }
  list.dec("ohci_done_count", &ohci_done_count)
      .flag("use_control_head", &use_control_head)
      .flag("use_bulk_head", &use_bulk_head)
      .dec("sof_time", &sof_time);
  device_hub.register_pci_config_state(list.get(), pci_conf);
}

void qz_usb_ohci_c::after_restore() {
  // The register window follows from the restored BAR bytes and isn't mapped by loading them, so
  // it is set up again here before the devices do their own follow-up work.
  if (devfunc) set_mem_window();
  for (port_t& port : ports)
    if (port.device) port.device->after_restore_state();
}
