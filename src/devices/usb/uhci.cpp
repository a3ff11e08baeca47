/*
 * Runs a two-port USB host controller whose register flags and port array are shared by guest
 * register accesses, a periodic timer and option changes. Register writes change only control
 * state and ports; transfers happen in run_frame, which walks guest memory and passes active
 * descriptors to process_td. That method moves the data through one shared buffer, offers the
 * packet to the ports and edits the status word, which run_frame then stores back. Devices enter
 * through create_device and connect and leave through disconnect. init must come first, since it
 * allocates the buffer and starts the timer, and a restore ends with after_restore, which maps the
 * I/O ports again.
 */
#include "devices/usb/uhci.h"

#include <cstring>

#include "devices/board/pci_config.h"
#include "devices/usb/root_ports.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

// usb_param_handler finds its controller through this pointer, as its signature carries no owner.
// The constructor sets it, so the newest instance is the one that option changes reach.
qz_usb_uhci_c* the_usb_uhci = nullptr;

namespace {

qz_devmodel_c* create_uhci() { return new qz_usb_uhci_c(); }
// A namespace-scope object, so its constructor runs during static initialization and ties
// DEV_USB_UHCI to create_uhci without a call from elsewhere in this code.
const device_factory_registration registration(DEV_USB_UHCI, create_uhci);

constexpr unsigned IO_SIZE = 32;
constexpr uint8_t DEFAULT_DEVFUNC = 0x0A;  // device 1, function 2

// Access widths per port offset: bit 1 byte, 2 word, 4 dword.
const uint8_t port_widths[IO_SIZE] = {2, 1, 2, 1, 2, 1, 2, 0, 4, 0, 0, 0, 1, 0, 0, 0,
                                      3, 1, 3, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Link words.
constexpr uint32_t LINK_T = 1, LINK_Q = 2, LINK_VF = 4;
// Control and status word of a descriptor.
constexpr uint32_t TD_ACTIVE = 1u << 23, TD_STALLED = 1u << 22, TD_IOC = 1u << 24, TD_SPD = 1u << 29;

// Guest structures are little-endian, so the word is assembled byte by byte and the result does
// not depend on the host's byte order: bytes 02 10 00 00 give 0x1002.
uint32_t read_dword(uint32_t addr) {
  uint8_t b[4];
  physical_memory.dma_read_block(addr, 4, b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void write_dword(uint32_t addr, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  physical_memory.dma_write_block(addr, 4, b);
}

}  // namespace

qz_usb_uhci_c::qz_usb_uhci_c()
    : usb_command(),
      usb_status(),
      usb_enable(),
      frame_num(0),
      frame_base(0),
      sof_timing(0x40),
      ports(),
      base_ioaddr(0),
      devfunc(DEFAULT_DEVFUNC),
      pci_conf(),
      busy(false),
      global_reset(false),
      timer_index(TIMER_NONE),
      packet() {
  set_prefix("UHCI");
  the_usb_uhci = this;
}

qz_usb_uhci_c::~qz_usb_uhci_c() {
  // The options are unhooked before the devices go, so that an option change cannot plug a device
  // into a port that is being torn down.
  usb_unhook_port_options("uhci", PORTS);
  for (port_t& port : ports) usb_unplug_device(&port.device, port.state);
  // A later instance may have taken over the pointer; only the current holder clears it.
  if (the_usb_uhci == this) the_usb_uhci = nullptr;
}

// ------------------------------------------------------------ start, reset

void qz_usb_uhci_c::init() {
  // Far larger than the 1280 bytes process_td allows for one descriptor. An IN answer lands here
  // before its length is checked, so the room beyond that limit is what lets an overlong answer be
  // detected instead of overrunning the buffer.
  buffer.assign(65536, 0);
  packet.data = buffer.data();
  // The index survives a repeated init, so only one frame timer is ever created for an instance; a
  // second one would run frames at double speed.
  if (timer_index == TIMER_NONE)
    timer_index = pc_system.add_timer_ticks(this, frame_timer,
                                            uint64_t(pc_system.ticks_per_usec * 1000.0), true,
                                            true, "usb.timer");
  devfunc = device_hub.dev_pci_bridge->is_pci_slot_device("usb_uhci") ? 0 : DEFAULT_DEVFUNC;
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "usb_uhci",
                                                    "Experimental USB UHCI");
  std::memset(pci_conf, 0, sizeof(pci_conf));
  base_ioaddr = 0;
  light.init("UHCI", "UHCI i/o light");
  usb_hook_port_options("uhci", PORTS, usb_param_handler, this);
  for (port_t& port : ports) port.device = nullptr;
}

void qz_usb_uhci_c::reset(unsigned type) {
  // The configuration image is rebuilt on a hardware reset alone. Other reset types keep the
  // guest's I/O base and command byte and touch just the registers and ports.
  if (type == RESET_HARDWARE) {
    std::memset(pci_conf, 0, sizeof(pci_conf));
    pci_conf_set_identity(pci_conf, 0x8086, 0x7020, 0x01, 0x0C0300, 0x00);
    pci_conf[0x04] = 0x05;
    pci_conf[0x06] = 0x80;
    pci_conf[0x07] = 0x02;
    pci_conf[0x0D] = 0x20;
    // Bit 0 marks the base address as an I/O range; pci_write_handler keeps this bit set whatever
    // the guest writes.
    pci_conf[0x20] = 0x01;
    // set_irq passes this interrupt pin on each change of the line, and pci_write_handler refuses
    // guest writes to it.
    pci_conf[0x3D] = 0x04;
    pci_conf[0x60] = 0x10;
    pci_conf[0x6A] = 0x01;
    pci_conf[0xC1] = 0x20;
  }
  reset_controller(type);
}

// The registers and ports, without the configuration image; devices on the
// ports are attached again, or made from their options.
void qz_usb_uhci_c::reset_controller(unsigned) {
  busy = false;
  global_reset = false;
  usb_command = {};
  usb_status = {};
  usb_enable = {};
  frame_num = 0;
  frame_base = 0;
  sof_timing = 0x40;
  for (int p = 0; p < PORTS; p++) {
    port_t& port = ports[p];
    usb_device_c* device = port.device;
    qz_list_c* state = port.state;
    // Assigning a fresh port_t would also wipe the device pointer and the saved-state list, so
    // both are held aside and put back. Losing the first would leak the device, losing the second
    // would leave later plugs without their list.
    port = port_t{};
    port.device = device;
    port.state = state;
    if (port.device)
      connect(p);
    else
      create_device(p);
  }
}

// ------------------------------------------------------------------- ports

void qz_usb_uhci_c::create_device(int p) {
  qz_param_string_c* option = usb_port_option("uhci", p);
  // ports[p].device is filled in by the plug call, and connect relies on it being set, so connect
  // runs only when the plug succeeded.
  if (option && usb_plug_device(option->getptr(), this, &ports[p].device, ports[p].state))
    connect(p);
}

void qz_usb_uhci_c::connect(int p) {
  port_t& port = ports[p];
  // init is called only for a device not yet connected, which lets resets call connect again on a
  // working device. If init fails the device is unplugged, so callers must test port.device again
  // afterwards.
  if (!port.device->connected && !port.device->init()) {
    disconnect(p);
    return;
  }
  port.low_speed = port.device->speed == USB_SPEED_LOW;
  // Exactly one data line is high on an attached port: D+ for full speed, D- for low speed. The
  // guest reads the speed from these bits and from low_speed.
  port.line_dplus = !port.low_speed;
  port.line_dminus = port.low_speed;
  port.status = port.connect_changed = port.able_changed = true;
  // Plugging a device into a suspended bus counts as a wake-up: the resume status is recorded in
  // any case, but the interrupt is raised only if the guest enabled resume interrupts.
  if (usb_command.suspend) {
    port.resume = true;
    usb_status.resume = true;
    if (usb_enable.resume) {
      usb_status.interrupt = true;
      set_irq(true);
    }
  }
}

void qz_usb_uhci_c::disconnect(int p) {
  port_t& port = ports[p];
  port.status = port.enabled = port.low_speed = port.line_dminus = port.line_dplus = false;
  // Both change bits are set so that a guest polling the port register notices the removal, even
  // though the port now reads as empty.
  port.connect_changed = port.able_changed = true;
  usb_unplug_device(&port.device, port.state);
}

const char* qz_usb_uhci_c::usb_param_handler(qz_param_string_c* param, int set, const char*,
                                             const char* value, int) {
  qz_usb_uhci_c* self = the_usb_uhci;
  // With set at zero the call is only a query, and without a live controller there is nothing to
  // plug; the value passes through unchanged in both cases.
  if (!set || !self) return value;
  int p = usb_option_port(param, PORTS, self);
  if (p < 0) return value;
  if (usb_empty_device_string(value)) {
    // An empty value unplugs, and any other value plugs only into a free port. To swap a device
    // the option must therefore be emptied first.
    if (self->ports[p].status && self->ports[p].device) self->disconnect(p);
  } else if (!self->ports[p].status) {
    self->create_device(p);
  }
  return value;
}

// --------------------------------------------------------------- registers

uint32_t qz_usb_uhci_c::read_handler(void* owner, uint32_t port, unsigned len) {
  qz_usb_uhci_c* self = static_cast<qz_usb_uhci_c*>(owner);
  return self->read(port - self->base_ioaddr, len);
}

void qz_usb_uhci_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned len) {
  qz_usb_uhci_c* self = static_cast<qz_usb_uhci_c*>(owner);
  self->write(port - self->base_ioaddr, value, len);
}

// Packs the port flags into the register layout, with bits 7 and 10 constant. A full-speed device
// just attached has status, both change bits and D+ set, which gives 0x01 + 0x02 + 0x08 + 0x10 +
// 0x80 + 0x400 = 0x49B.
uint16_t qz_usb_uhci_c::portsc(int p) const {
  const port_t& port = ports[p];
  return uint16_t(port.status | port.connect_changed << 1 | port.enabled << 2 |
                  port.able_changed << 3 | port.line_dplus << 4 | port.line_dminus << 5 |
                  port.resume << 6 | 1 << 7 | port.low_speed << 8 | port.reset << 9 | 1 << 10 |
                  port.suspend << 12);
}

uint32_t qz_usb_uhci_c::read(unsigned offset, unsigned) {
  uint32_t v;
  // Clearing bit 0 sends an odd byte access to its word register, and the shift at the end picks
  // the high byte. A read at 0x03 thus returns bits 8 to 15 of the status word.
  switch (offset & ~1u) {
    case 0x00:
      v = usb_command.schedule | usb_command.host_reset << 1 | usb_command.reset << 2 |
          usb_command.suspend << 3 | usb_command.resume << 4 | usb_command.debug << 5 |
          usb_command.configured << 6 | usb_command.max_packet_size << 7;
      break;
    case 0x02:
      v = usb_status.interrupt | usb_status.error_interrupt << 1 | usb_status.resume << 2 |
          usb_status.pci_error << 3 | usb_status.host_error << 4 | usb_status.host_halted << 5;
      break;
    case 0x04:
      v = usb_enable.timeout_crc | usb_enable.resume << 1 | usb_enable.on_complete << 2 |
          usb_enable.short_packet << 3;
      break;
    case 0x06: v = frame_num; break;
    case 0x08: return frame_base;
    case 0x0C: return sof_timing;
    case 0x10:
    case 0x12: {
      // Offset 0x10 gives 8 & 7 = 0 and 0x12 gives 9 & 7 = 1, the index into ports.
      uint32_t value = portsc(int((offset >> 1) & 7));
      return offset & 1 ? value >> 8 : value;
    }
    // Bit 7 is clear here, while portsc always sets it. A guest that counts ports by testing this
    // bit therefore stops after the second one.
    default: return 0xFF7F;
  }
  return offset & 1 ? v >> 8 : v;
}

void qz_usb_uhci_c::write(unsigned offset, uint32_t value, unsigned len) {
  switch (offset) {
    case 0x00: write_command(uint16_t(value)); break;
    case 0x02:
      // Status bits are cleared by writing ones, so a guest can acknowledge one event without
      // losing another. host_halted is not among them: it follows the schedule bit.
      if (value & 0x10) usb_status.host_error = false;
      if (value & 0x08) usb_status.pci_error = false;
      if (value & 0x04) usb_status.resume = false;
      if (value & 0x02) usb_status.error_interrupt = false;
      if (value & 0x01) usb_status.interrupt = false;
      break;
    case 0x04:
      usb_enable.timeout_crc = value & 1;
      usb_enable.resume = (value >> 1) & 1;
      usb_enable.on_complete = (value >> 2) & 1;
      usb_enable.short_packet = (value >> 3) & 1;
      break;
    case 0x06:
      // The frame counter can be set only while the controller is halted, because run_frame
      // advances it in every running frame.
      if (usb_status.host_halted) frame_num = uint16_t(value & 0x7FF);
      break;
    // The frame list holds 1024 entries of 4 bytes, one 4096-byte page, so the low 12 bits of its
    // base are dropped.
    case 0x08: frame_base = value & 0xFFFFF000u; break;
    case 0x0C: sof_timing = uint8_t(value); break;
    case 0x10:
    case 0x12:
      if (len == 2) write_portsc(int((offset >> 1) & 7), uint16_t(value));
      break;
    default: break;
  }
}

void qz_usb_uhci_c::write_command(uint16_t value) {
  usb_command.schedule = value & 0x01;
  usb_command.host_reset = value & 0x02;
  usb_command.reset = value & 0x04;
  usb_command.suspend = value & 0x08;
  usb_command.resume = value & 0x10;
  usb_command.debug = value & 0x20;
  usb_command.configured = value & 0x40;
  usb_command.max_packet_size = value & 0x80;
  if (value & 0x02) {
    // This clears usb_command too, so the host reset bit reads back as zero at once and the other
    // bits of the same write are lost. The loop that follows must come later, because
    // reset_controller rewrites the port flags.
    reset_controller(0);
    for (port_t& port : ports) {
      if (port.status && port.device) usb_device_c::send_reset_msg(port.device);
      port.connect_changed = true;
      port.enabled = false;
      port.able_changed = true;
    }
  }
  if (value & 0x04) {
    // Global reset lasts until the guest writes the bit as zero. Meanwhile run_frame keeps the
    // ports blank, and the release goes through reset_controller, which connects the devices
    // again.
    global_reset = true;
  } else if (global_reset) {
    global_reset = false;
    reset_controller(0);
  }
  // Evaluated after both resets, so a reset that cleared the schedule bit also leaves the
  // controller marked as halted.
  usb_status.host_halted = !usb_command.schedule;
  if (usb_command.debug) panic("Software set DEBUG bit in Command register. Not implemented");
}

void qz_usb_uhci_c::write_portsc(int p, uint16_t value) {
  if (p >= PORTS) return;
  port_t& port = ports[p];
  // While a port is in reset, a write that keeps the reset bit set is dropped whole. This prevents
  // a second reset message; the guest has to write the bit as zero to leave the reset.
  if ((value & 0x200) && port.reset) return;
  // Taken before the new value is stored, because able_changed is also cleared when the write
  // turns a disabled port on.
  bool was_enabled = port.enabled;
  port.suspend = value & 0x1000;
  port.resume = value & 0x40;
  port.reset = value & 0x200;
  if ((!was_enabled && (value & 0x04)) || (value & 0x08)) port.able_changed = false;
  port.enabled = value & 0x04;
  if (value & 0x02) port.connect_changed = false;
  if (port.reset) {
    // A port in reset is never enabled, and connect does not enable it either. offer therefore
    // skips the port until the guest sets bit 2 in a later write.
    port.suspend = port.resume = port.enabled = false;
    if (port.status && port.device) {
      port.low_speed = port.device->speed == USB_SPEED_LOW;
      connect(p);
      // connect unplugs a device whose init fails, hence the second test of the pointer.
      if (port.device) usb_device_c::send_reset_msg(port.device);
    }
  }
}

// ------------------------------------------------------------------ frames

void qz_usb_uhci_c::set_irq(bool level) {
  device_hub.dev_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
}

void qz_usb_uhci_c::frame_timer(void* owner) { static_cast<qz_usb_uhci_c*>(owner)->run_frame(); }

namespace {
enum { KIND_START, KIND_HORIZONTAL, KIND_ELEMENT };
struct walk_entry_t {
  uint32_t addr;
  int kind;
  bool q, t;
};
}  // namespace

void qz_usb_uhci_c::run_frame() {
  if (global_reset) {
    // The port flags are blanked in each frame while global reset is held, but the devices stay
    // owned by their ports for the later reconnect.
    for (port_t& port : ports) {
      usb_device_c* device = port.device;
      qz_list_c* state = port.state;
      port = port_t{};
      port.device = device;
      port.state = state;
    }
    return;
  }
  // busy is cleared before every normal end of a frame, so finding it set here means that an
  // earlier frame did not finish.
  if (busy) {
    panic("Did not complete last frame before the 1ms was over. Starting next frame.");
    busy = false;
  }
  if (!usb_command.schedule) {
    usb_status.host_halted = true;
    return;
  }
  busy = true;
  // The line raised in an earlier frame is lowered here, at the start of the next running frame;
  // register writes do not lower it.
  set_irq(false);
  bool short_seen = false, ioc_seen = false, error_seen = false;

  uint32_t entry = read_dword(frame_base + frame_num * 4u);
  if (!(entry & LINK_T)) {
    // An explicit stack replaces recursion. Each queue head pushes its horizontal link and, above
    // it, its element link, so the elements are handled first and the walk then falls back to the
    // next queue. Horizontal entries stay below, so a chain of queue heads deepens the stack by
    // one each.
    walk_entry_t stack[256];
    int depth = 0;
    stack[0] = {entry & ~0xFu, KIND_START, (entry & LINK_Q) != 0, false};
    uint32_t element_addr = 0;
    int budget = FRAME_VISIT_BUDGET;
    while (depth >= 0 && depth < 256 && budget-- > 0) {
      walk_entry_t& top = stack[depth];
      // An exhausted element list uncovers the horizontal link beneath it; an exhausted horizontal
      // link ends the whole frame.
      if (top.kind == KIND_ELEMENT && top.t) {
        depth--;
        continue;
      }
      if (top.kind == KIND_HORIZONTAL && top.t) break;
      if (top.q) {
        if (depth + 2 >= 256) break;
        uint32_t horizontal = read_dword(top.addr);
        uint32_t element = read_dword(top.addr + 4);
        // A finished descriptor's link is later written to this address, which is how the queue
        // advances in guest memory.
        element_addr = top.addr + 4;
        stack[depth + 1] = {horizontal & ~0xFu, KIND_HORIZONTAL, (horizontal & LINK_Q) != 0,
                            (horizontal & LINK_T) != 0};
        stack[depth + 2] = {element & ~0xFu, KIND_ELEMENT, (element & LINK_Q) != 0,
                            (element & LINK_T) != 0};
        depth += 2;
        continue;
      }
      uint32_t td_addr = top.addr;
      uint32_t words[4];
      for (int i = 0; i < 4; i++) words[i] = read_dword(td_addr + 4u * unsigned(i));
      uint32_t link = words[0];
      bool in_queue = depth > 0 && top.kind == KIND_ELEMENT;
      // The entry moves on to the next descriptor before this one is processed. Setting top.t
      // further down then overrides the link and ends the queue for this frame.
      top.addr = link & ~0xFu;
      top.q = (link & LINK_Q) != 0;
      top.t = (link & LINK_T) != 0;
      bool vf = (link & LINK_VF) != 0;
      if (words[1] & TD_IOC) ioc_seen = true;
      if (words[1] & TD_ACTIVE) {
        // Saved now because process_td clears this bit in the status word.
        bool spd = (words[1] & TD_SPD) != 0;
        if (!process_td(words)) {
          // No data now (or a length it cannot move): the descriptor stays
          // active at the head of its queue, and the walk goes on with the
          // next queue.
          if (in_queue) top.t = true;
        } else {
          uint32_t status = words[1];
          uint32_t pid = words[2] & 0xFF;
          uint32_t actual = (status + 1) & 0x7FF;
          uint32_t max_len = ((words[2] >> 21) + 1) & 0x7FF;
          // A short packet is an IN that succeeded with fewer bytes than allowed. With a length
          // field of 63 and 8 bytes received, the status holds 7, so actual is 8 and max_len is
          // 64. The status byte must be zero, which keeps a stalled descriptor out.
          if (pid == USB_TOKEN_IN && spd && depth > 0 && actual < max_len &&
              ((status >> 16) & 0xFF) == 0) {
            short_seen = true;
            words[1] |= TD_SPD;
            top.t = true;
            link |= LINK_T;
          }
          write_dword(td_addr + 4, words[1]);
          if (words[1] & TD_STALLED) error_seen = true;
          if (in_queue) write_dword(element_addr, link);
        }
      } else if (in_queue) {
        // An inactive descriptor ends its queue, as on the real controller.
        top.t = true;
      }
      // Descriptors linked straight from the frame list belong to no queue, so their links are
      // followed until one terminates.
      if (depth == 0) {
        if (top.t) break;
        continue;
      }
      if (top.t && top.kind == KIND_HORIZONTAL) break;
      // Without the depth-first bit a queue yields one descriptor per frame before the walk moves
      // sideways. Three linked descriptors with the bit clear take three frames; with it set, all
      // three can run in one.
      if (!vf || top.t) {
        depth--;
        if (depth < 1) break;
      }
    }
  }

  bool raise = (short_seen && usb_enable.short_packet) || (ioc_seen && usb_enable.on_complete) ||
               (error_seen && usb_enable.timeout_crc);
  // The counter wraps from 1023 to 0, matching the 1024 entries of the frame list.
  frame_num = uint16_t((frame_num + 1) & 0x3FF);
  if (raise) {
    usb_status.interrupt = true;
    usb_status.error_interrupt = error_seen;
    set_irq(true);
  }
  // Completion and short packets are recorded even if their interrupts are disabled, so a guest
  // that polls the status register still sees them.
  if (short_seen || ioc_seen) usb_status.interrupt = true;
  busy = false;
  if (!usb_command.schedule) usb_status.host_halted = true;
}

// The first enabled port whose device answers with anything but USB_RET_NODEV takes the packet. A
// NAK or an error also counts as an answer and stops the search.
int qz_usb_uhci_c::offer(usb_packet_t* p) {
  for (port_t& port : ports) {
    // A disabled port passes nothing to its device.
    if (!port.device || !port.status || !port.enabled) continue;
    int r = port.device->handle_packet(p);
    if (r != USB_RET_NODEV) return r;
  }
  return USB_RET_NODEV;
}

bool qz_usb_uhci_c::process_td(uint32_t words[4]) {
  uint32_t token = words[2];
  uint32_t max_field = token >> 21;
  // A length the controller cannot move: the descriptor stays active and
  // its queue does not advance past it.
  if (max_field >= 0x500 && max_field <= 0x7FE) return false;
  // The field holds the length minus one, and 0x7FF stands for an empty packet: (0x7FF + 1) &
  // 0x7FF = 0. The largest accepted value, 0x4FF, gives 1280 bytes.
  int len = int((max_field + 1) & 0x7FF);
  int pid = int(token & 0xFF);
  uint32_t buffer_addr = words[3];
  if (len) light.light(pid == USB_TOKEN_OUT);
  packet.pid = pid;
  packet.devaddr = uint8_t((token >> 8) & 0x7F);
  packet.devep = uint8_t((token >> 15) & 0x0F);
  packet.data = buffer.data();
  packet.len = len;
  packet.owner = nullptr;
  int r;
  if (pid == USB_TOKEN_SETUP || pid == USB_TOKEN_OUT) {
    if (len) physical_memory.dma_read_block(buffer_addr, uint32_t(len), buffer.data());
    r = offer(&packet);
    // Any non-negative answer to SETUP or OUT counts as the full length, whatever number the
    // device returned.
    if (r >= 0) r = len;
  } else if (pid == USB_TOKEN_IN) {
    r = offer(&packet);
    if (r > len) {
      // Only the bytes the guest made room for are copied. The babble code is negative, so the
      // descriptor ends as stalled.
      physical_memory.dma_write_block(buffer_addr, uint32_t(len), buffer.data());
      r = USB_RET_BABBLE;
    } else if (r > 0) {
      physical_memory.dma_write_block(buffer_addr, uint32_t(r), buffer.data());
    }
  } else {
    usb_status.host_error = true;
    set_irq(true);
    // An unknown packet type is not retried: the active bit is cleared and the length field set to
    // 0x7FF, no bytes, before the descriptor is handed back.
    words[1] = (words[1] & ~(0xFFu << 16) & ~TD_SPD & ~0x7FFu) | 0x7FF;
    return true;
  }
  // A NAK leaves words untouched, so the descriptor stays active and is offered again when a later
  // frame reaches it.
  if (r == USB_RET_NAK) return false;
  if (r >= 0) {
    // Clearing the whole status byte also drops the active bit. The length is stored minus one, so
    // 8 bytes become 7 and an empty transfer wraps to 0x7FF.
    words[1] = (words[1] & ~(0xFFu << 16) & ~TD_SPD & ~0x7FFu) | (uint32_t(r - 1) & 0x7FF);
  } else {
    words[1] = (words[1] & ~(0xFFu << 16) & ~(3u << 27) & ~TD_SPD & ~0x7FFu) | TD_STALLED | 7;
  }
  return true;
}

// --------------------------------------------------------------------- PCI

uint32_t qz_usb_uhci_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_usb_uhci_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  // These ranges hold no writable registers here. The test looks at the first address of the
  // access, before it is split into bytes.
  if ((address >= 0x10 && address <= 0x1F) || (address >= 0x24 && address <= 0x33)) return;
  bool bar_changed = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    switch (a) {
      case 0x04: pci_conf[a] = byte & 0x05; break;
      case 0x05:
      case 0x06:
      case 0x3D:
      case 0x3E:
      case 0x3F: break;
      case 0x20:
        // Bit 0 stays set and bit 1 clear, so a written 0x03 is stored as 0x01. The comparison
        // below uses the corrected byte, so rewriting the same base does not count as a change.
        byte = uint8_t((byte & 0xFD) | 0x01);
        [[fallthrough]];
      case 0x21:
      case 0x22:
      case 0x23:
        if (pci_conf[a] != byte) bar_changed = true;
        pci_conf[a] = byte;
        break;
      default: pci_conf[a] = byte; break;
    }
  });
  // Remapping waits until all bytes are stored; doing it per byte would map the ports at
  // half-written addresses.
  if (bar_changed) set_io_ports();
}

void qz_usb_uhci_c::set_io_ports() {
  device_hub.dev_pci_bridge->pci_set_base_io(this, read_handler, write_handler, &base_ioaddr,
                                             &pci_conf[0x20], IO_SIZE, port_widths,
                                             "USB UHCI Hub");
}

// ------------------------------------------------------------- saved state

void qz_usb_uhci_c::register_state() {
  qz_state_list_c list("usb_uhci", "USB UHCI State");
  qz_state_list_c hub = list.list("hub");
  hub.list("usb_command")
      .flag("max_packet_size", &usb_command.max_packet_size)
      .flag("configured", &usb_command.configured)
      .flag("debug", &usb_command.debug)
      .flag("resume", &usb_command.resume)
      .flag("suspend", &usb_command.suspend)
      .flag("reset", &usb_command.reset)
      .flag("host_reset", &usb_command.host_reset)
      .flag("schedule", &usb_command.schedule);
  hub.list("usb_status")
      .flag("host_halted", &usb_status.host_halted)
      .flag("host_error", &usb_status.host_error)
      .flag("pci_error", &usb_status.pci_error)
      .flag("resume", &usb_status.resume)
      .flag("error_interrupt", &usb_status.error_interrupt)
      .flag("interrupt", &usb_status.interrupt);
  hub.list("usb_enable")
      .flag("short_packet", &usb_enable.short_packet)
      .flag("on_complete", &usb_enable.on_complete)
      .flag("resume", &usb_enable.resume)
      .flag("timeout_crc", &usb_enable.timeout_crc);
  hub.hex("frame_num", &frame_num).hex("frame_base", &frame_base).hex("sof_timing", &sof_timing);
  for (int p = 0; p < PORTS; p++) {
    port_t& port = ports[p];
    qz_state_list_c pl = hub.list(state_index_name("port%u", size_t(p + 1)));
    pl.flag("suspend", &port.suspend)
        .flag("reset", &port.reset)
        .flag("low_speed", &port.low_speed)
        .flag("resume", &port.resume)
        .flag("line_dminus", &port.line_dminus)
        .flag("line_dplus", &port.line_dplus)
        .flag("able_changed", &port.able_changed)
        .flag("enabled", &port.enabled)
        .flag("connect_changed", &port.connect_changed)
        .flag("status", &port.status);
    // Kept in the port so that a device plugged in later can be given the same list. A device
    // already present registers its state right away.
    port.state = pl.list("device").get();
    if (port.device) port.device->register_state(port.state);
  }
  device_hub.register_pci_config_state(hub.get(), pci_conf);
  list.flag("busy", &busy).flag("global_reset", &global_reset);
}

void qz_usb_uhci_c::after_restore() {
  // base_ioaddr is not part of the saved state, so the ports are mapped again from the restored
  // configuration bytes. The packet and its buffer need no restoring, as process_td refills them
  // for each descriptor.
  set_io_ports();
  for (port_t& port : ports)
    if (port.device) port.device->after_restore_state();
}
