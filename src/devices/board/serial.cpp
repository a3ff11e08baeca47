/*
 * Emulates up to four serial ports: guest register accesses enter through read_handler and
 * write_handler, and characters leave and arrive through each port's back-end, such as a file,
 * socket, pipe or serial mouse. A byte written goes through the holding buffer or transmit FIFO
 * into the shift buffer, and serial_tx_timer passes it to transmit one character time later;
 * serial_rx_timer polls receive and hands bytes to rx_fifo_enq. Interrupt sources have condition
 * flags, which raise_irq and serial_lower_irq turn into the level of the line. init_port comes
 * first for a port, since it registers handlers and timers and opens the back-end.
 */
#include "devices/board/serial.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "host/pipe.h"
#include "host/tcp.h"

qz_serial_c* the_serial = nullptr;

namespace {

qz_devmodel_c* create_serial() { return new qz_serial_c(); }
const device_factory_registration registration(DEV_SERIAL, create_serial);

const uint16_t port_base[qz_serial_c::N_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const char* const port_name[qz_serial_c::N_PORTS] = {"Serial Port 1", "Serial Port 2",
                                                     "Serial Port 3", "Serial Port 4"};
// Bytes that have to be in the receive FIFO before it interrupts, indexed by rxtrigger: 3 means 14
// bytes.
const uint8_t rx_trigger_level[4] = {1, 4, 8, 14};

// The mouse types of keyboard_mouse.mouse.type that a serial port serves.
enum { MOUSE_SERIAL = 3, MOUSE_SERIAL_WHEEL = 4, MOUSE_SERIAL_MSYS = 5 };

// The receive poll comes this often on a port without FIFO that has no byte.
constexpr double IDLE_POLL_USEC = 100000.0;

// The length of some characters at the port's rate and word length
// (data bits only), at least a microsecond. The rate is a real number
// here, so that no divisor, however large, divides by zero.
uint32_t char_usec(const serial_port_t& p, double chars) {
  // A zero rate counts as 1 baud. At 9600 baud with wordlen_sel 3, one character is 1000000 / 9600
  // * 8 = 833 microseconds.
  double baud = p.baudrate ? double(p.baudrate) : 1.0;
  double usec = chars * 1000000.0 / baud * (p.line_cntl.wordlen_sel + 5);
  if (usec < 1.0) return 1;
  // Converting a double beyond the range of uint32_t is undefined, so the value is capped first.
  if (usec > 4294967295.0) return 0xFFFFFFFF;
  return uint32_t(usec);
}

int32_t clamp(int64_t v, int64_t low, int64_t high) { return int32_t(std::clamp(v, low, high)); }

// Moves the part of a delayed motion that fits one packet out of it.
int take_delayed(int32_t& delayed) {
  // 300 gives 127 now and leaves 173 for later packets; -300 gives -128 and leaves -172.
  int part = clamp(delayed, -128, 127);
  delayed -= part;
  return part;
}

}  // namespace

qz_serial_c::qz_serial_c()
    : s(),
      detect_mouse(0),
      mouse_port(-1),
      mouse_type(0),
      mouse_delayed_dx(0),
      mouse_delayed_dy(0),
      mouse_delayed_dz(0),
      mouse_internal_buffer() {
  set_prefix("SER");
  for (serial_port_t& p : s) {
    p.tx_timer_index = p.rx_timer_index = p.fifo_timer_index = TIMER_NONE;
    p.output_file = nullptr;
  }
  the_serial = this;
}

qz_serial_c::~qz_serial_c() {
  for (serial_port_t& p : s) {
    if (p.output_file) std::fclose(p.output_file);
    p.stream.reset();
    // A timer left armed would call back into a destroyed object.
    for (int index : {p.tx_timer_index, p.rx_timer_index, p.fifo_timer_index})
      pc_system.deactivate_timer(index);
  }
  if (device_hub.mouse_hook.device == this) device_hub.mouse_hook = {};
  if (the_serial == this) the_serial = nullptr;
}

// ---------------------------------------------------------------- start-up

void qz_serial_c::init() {
  mouse_type =
      unsigned(sim_interface->lookup_param_enum("keyboard_mouse.mouse.type")->get());
  for (unsigned n = 0; n < N_PORTS; n++) {
    char path[32];
    std::snprintf(path, sizeof(path), "ports.serial.%u.enabled", n + 1);
    if (sim_interface->lookup_param_bool(path)->get()) init_port(n);
  }
  // A mouse hook that another device already holds is left to it.
  if (mouse_type >= MOUSE_SERIAL && mouse_type <= MOUSE_SERIAL_MSYS && !device_hub.mouse_hook.device)
    device_hub.mouse_hook = {this, mouse_event, nullptr};
}

void qz_serial_c::init_port(unsigned n) {
  serial_port_t& p = s[n];
  // The assignment below resets the whole port, so the file is closed and the timer indexes are
  // saved first; on a second call the same timers are used again rather than registered anew.
  if (p.output_file) std::fclose(p.output_file);
  int timers[3] = {p.tx_timer_index, p.rx_timer_index, p.fifo_timer_index};
  p = serial_port_t();
  // Ports 1 and 3 share IRQ 4, ports 2 and 4 IRQ 3; only the first of each pair claims the line.
  p.irq = n % 2 == 0 ? 4 : 3;
  if (n < 2) device_hub.claim_irq(p.irq, port_name[n]);
  p.tx_timer_index = timers[0] != TIMER_NONE
                         ? timers[0]
                         : pc_system.add_timer_ticks(this, serial_tx_timer, 0, false, false, "serial.tx");
  p.rx_timer_index = timers[1] != TIMER_NONE
                         ? timers[1]
                         : pc_system.add_timer_ticks(this, serial_rx_timer, 0, false, false, "serial.rx");
  p.fifo_timer_index =
      timers[2] != TIMER_NONE
          ? timers[2]
          : pc_system.add_timer_ticks(this, serial_fifo_timer, 0, false, false, "serial.fifo");

  // ipending mirrors bit 0 of the identification register, where 1 means that no interrupt is
  // pending.
  p.int_ident.ipending = true;
  p.line_status.thr_empty = true;
  p.line_status.tsr_empty = true;
  p.divisor_lsb = 1;
  p.baudrate = 115200;

  device_hub.add_io_read_range(this, read_handler, port_base[n], port_base[n] + 7u, port_name[n], 1);
  device_hub.add_io_write_range(this, write_handler, port_base[n], port_base[n] + 7u, port_name[n],
                                1);
  // Comes after the reset of the port, which would wipe the io_mode and stream set here.
  open_backend(n);
  p.modem_status.cts = true;
  p.modem_status.dsr = true;
}

void qz_serial_c::open_backend(unsigned n) {
  serial_port_t& p = s[n];
  const int com = int(n + 1);
  char path[32];
  std::snprintf(path, sizeof(path), "ports.serial.%d.mode", com);
  std::string mode = sim_interface->lookup_param_enum(path)->get_selected();
  std::snprintf(path, sizeof(path), "ports.serial.%d.dev", com);
  std::string dev = sim_interface->lookup_param_string(path)->getptr();

  if (mode == "file") {
    if (dev.empty()) return;
    p.output_file = std::fopen(dev.c_str(), "wb");
    // io_mode changes only once the file is open, so transmit never writes to a null file.
    if (p.output_file)
      p.io_mode = SER_MODE_FILE;
    else
      error("com%d: cannot create the output file '%s'", com, dev.c_str());
  } else if (mode == "term") {
    panic("serial terminal support not available");
  } else if (mode == "raw") {
    panic("raw serial support not present");
  } else if (mode == "mouse") {
    p.io_mode = SER_MODE_MOUSE;
    // There is one mouse ring, so the last port in mouse mode is the one that gets its bytes.
    mouse_port = int(n);
  } else if (mode.rfind("socket", 0) == 0) {
    p.io_mode = SER_MODE_SOCKET;
    open_socket(n, mode == "socket-server", dev);
  } else if (mode.rfind("pipe", 0) == 0) {
    if (dev.empty()) return;
    // The mode is set even if no stream comes up; the back-end methods take a null stream as no
    // peer.
    p.io_mode = SER_MODE_PIPE;
    if (mode == "pipe-server") {
      host::pipe_stream::serve_step failed;
      p.stream = host::pipe_stream::serve(dev.c_str(), &failed);
      if (!p.stream) {
        if (failed == host::pipe_stream::SERVE_CREATE)
          panic("com%d: CreateNamedPipe(%s) failed", com, dev.c_str());
        else
          panic("com%d: ConnectNamedPipe(%s) failed", com, dev.c_str());
      }
    } else {
      p.stream = host::pipe_stream::connect(dev.c_str());
      if (!p.stream) error("com%d: nobody serves the pipe '%s'", com, dev.c_str());
    }
  } else if (mode != "null") {
    panic("unknown serial i/o mode '%s'", mode.c_str());
  }
}

// dev is "host:port"; a server waits here until its one client connects.
void qz_serial_c::open_socket(unsigned n, bool server, const std::string& dev) {
  const int com = int(n + 1);
  size_t colon = dev.rfind(':');
  char* end = nullptr;
  // The number has to run to the end of the text: "localhost:4000" is taken, while "localhost:"
  // has no digits and "localhost:40x" leaves a rest, so both are refused.
  unsigned long port = colon == std::string::npos ? 0 : std::strtoul(dev.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || colon == 0 || end == dev.c_str() + colon + 1 || *end ||
      port > 0xFFFF) {
    panic("com%d: inet address is wrong (%s)", com, dev.c_str());
    return;
  }
  std::string host = dev.substr(0, colon);
  host::tcp_stream::open_step failed;
  s[n].stream = server ? host::tcp_stream::serve(host.c_str(), uint16_t(port), &failed)
                       : host::tcp_stream::connect(host.c_str(), uint16_t(port), &failed);
  if (s[n].stream) return;
  switch (failed) {
    case host::tcp_stream::TCP_STARTUP: panic("WSAStartup failed"); break;
    case host::tcp_stream::TCP_RESOLVE: panic("com%d: gethostbyname failed (%s)", com, host.c_str()); break;
    case host::tcp_stream::TCP_SOCKET: panic("com%d: socket() failed", com); break;
    case host::tcp_stream::TCP_LISTEN:
      panic("com%d: bind() or listen() failed (host:%s, port:%d)", com, host.c_str(), int(port));
      break;
    case host::tcp_stream::TCP_ACCEPT:
      panic("com%d: accept() failed (host:%s, port:%d)", com, host.c_str(), int(port));
      break;
    case host::tcp_stream::TCP_CONNECT:
      // A missing server is no reason to stop: without a stream the port still works and its
      // output goes nowhere.
      info("com%d: nobody answers at %s; the port runs without a peer", com, dev.c_str());
      break;
  }
}

void qz_serial_c::register_state() {
  // The stream, io_mode, irq, timer indexes and mouse_port are not listed: init_port sets them up
  // from the configuration. baudrate is listed beside the divisor bytes, so a restore needs no
  // recalculation.
  qz_state_list_c list("serial", "Serial Port State");
  for (unsigned n = 0; n < N_PORTS; n++) {
    serial_port_t& p = s[n];
    qz_state_list_c port = list.list(state_index_name("%u", n));
    port.flag("ls_interrupt", &p.ls_interrupt);
    port.flag("ms_interrupt", &p.ms_interrupt);
    port.flag("rx_interrupt", &p.rx_interrupt);
    port.flag("tx_interrupt", &p.tx_interrupt);
    port.flag("fifo_interrupt", &p.fifo_interrupt);
    port.flag("ls_ipending", &p.ls_ipending);
    port.flag("ms_ipending", &p.ms_ipending);
    port.flag("rx_ipending", &p.rx_ipending);
    port.flag("fifo_ipending", &p.fifo_ipending);
    port.dec("rx_fifo_end", &p.rx_fifo_end);
    port.dec("tx_fifo_end", &p.tx_fifo_end);
    port.dec("baudrate", &p.baudrate);
    port.dec("rx_pollstate", &p.rx_pollstate);
    port.hex("rxbuffer", &p.rxbuffer);
    port.hex("thrbuffer", &p.thrbuffer);
    qz_state_list_c ie = port.list("int_enable");
    ie.flag("rxdata_enable", &p.int_enable.rxdata_enable);
    ie.flag("txhold_enable", &p.int_enable.txhold_enable);
    ie.flag("rxlstat_enable", &p.int_enable.rxlstat_enable);
    ie.flag("modstat_enable", &p.int_enable.modstat_enable);
    qz_state_list_c ii = port.list("int_ident");
    ii.flag("ipending", &p.int_ident.ipending);
    ii.dec("int_ID", &p.int_ident.int_ID);
    qz_state_list_c fc = port.list("fifo_cntl");
    fc.flag("enable", &p.fifo_cntl.enable);
    fc.dec("rxtrigger", &p.fifo_cntl.rxtrigger);
    qz_state_list_c lc = port.list("line_cntl");
    lc.dec("wordlen_sel", &p.line_cntl.wordlen_sel);
    lc.flag("stopbits", &p.line_cntl.stopbits);
    lc.flag("parity_enable", &p.line_cntl.parity_enable);
    lc.flag("evenparity_sel", &p.line_cntl.evenparity_sel);
    lc.flag("stick_parity", &p.line_cntl.stick_parity);
    lc.flag("break_cntl", &p.line_cntl.break_cntl);
    lc.flag("dlab", &p.line_cntl.dlab);
    qz_state_list_c mc = port.list("modem_cntl");
    mc.flag("dtr", &p.modem_cntl.dtr);
    mc.flag("rts", &p.modem_cntl.rts);
    mc.flag("out1", &p.modem_cntl.out1);
    mc.flag("out2", &p.modem_cntl.out2);
    mc.flag("local_loopback", &p.modem_cntl.local_loopback);
    qz_state_list_c ls = port.list("line_status");
    ls.flag("rxdata_ready", &p.line_status.rxdata_ready);
    ls.flag("overrun_error", &p.line_status.overrun_error);
    ls.flag("parity_error", &p.line_status.parity_error);
    ls.flag("framing_error", &p.line_status.framing_error);
    ls.flag("break_int", &p.line_status.break_int);
    ls.flag("thr_empty", &p.line_status.thr_empty);
    ls.flag("tsr_empty", &p.line_status.tsr_empty);
    ls.flag("fifo_error", &p.line_status.fifo_error);
    qz_state_list_c ms = port.list("modem_status");
    ms.flag("delta_cts", &p.modem_status.delta_cts);
    ms.flag("delta_dsr", &p.modem_status.delta_dsr);
    ms.flag("ri_trailedge", &p.modem_status.ri_trailedge);
    ms.flag("delta_dcd", &p.modem_status.delta_dcd);
    ms.flag("cts", &p.modem_status.cts);
    ms.flag("dsr", &p.modem_status.dsr);
    ms.flag("ri", &p.modem_status.ri);
    ms.flag("dcd", &p.modem_status.dcd);
    port.hex("scratch", &p.scratch);
    port.hex("tsrbuffer", &p.tsrbuffer);
    port.list("rx_fifo").hex_each("%u", p.rx_fifo);
    port.list("tx_fifo").hex_each("%u", p.tx_fifo);
    port.hex("divisor_lsb", &p.divisor_lsb);
    port.hex("divisor_msb", &p.divisor_msb);
  }
  list.dec("detect_mouse", &detect_mouse);
  list.dec("mouse_delayed_dx", &mouse_delayed_dx);
  list.dec("mouse_delayed_dy", &mouse_delayed_dy);
  list.dec("mouse_delayed_dz", &mouse_delayed_dz);
  qz_state_list_c mb = list.list("mouse_internal_buffer");
  mb.dec("num_elements", &mouse_internal_buffer.num_elements);
  mb.list("buffer").hex_each("%u", mouse_internal_buffer.buffer);
  mb.dec("head", &mouse_internal_buffer.head);
}

// A saved state is outside input: counts and selectors that index the
// FIFOs, the mouse ring or the tables are brought into range.
void qz_serial_c::after_restore() {
  auto bound = [this](auto& value, unsigned limit, const char* what) {
    // The unsigned conversion catches negative values too: they turn into large numbers beyond the
    // limit.
    if (unsigned(value) <= limit) return;
    error("restored %s %u is out of range; using %u", what, unsigned(value), limit);
    value = limit;
  };
  for (serial_port_t& p : s) {
    // 16 is legal, as a full FIFO holds 16 bytes. A 17 would slip past the == 16 test of
    // rx_fifo_enq and write outside the array.
    bound(p.rx_fifo_end, 16, "rx_fifo_end");
    bound(p.tx_fifo_end, 16, "tx_fifo_end");
    bound(p.line_cntl.wordlen_sel, 3, "wordlen_sel");
    bound(p.fifo_cntl.rxtrigger, 3, "rxtrigger");
  }
  bound(mouse_internal_buffer.num_elements, MOUSE_BUFFER_SIZE, "mouse buffer count");
  bound(mouse_internal_buffer.head, MOUSE_BUFFER_SIZE - 1, "mouse buffer head");
  bound(detect_mouse, 2, "detect_mouse");
}

// -------------------------------------------------------------------- ports

uint32_t qz_serial_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_serial_c* self = static_cast<qz_serial_c*>(owner);
  // Each port owns eight addresses: 0x2FD falls to n = 1 and gives register 5.
  for (unsigned n = 0; n < N_PORTS; n++)
    if (port >= port_base[n] && port < port_base[n] + 8u) return self->read_register(n, port & 7);
  return 0xFF;
}

void qz_serial_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_serial_c* self = static_cast<qz_serial_c*>(owner);
  for (unsigned n = 0; n < N_PORTS; n++)
    if (port >= port_base[n] && port < port_base[n] + 8u)
      return self->write_register(n, port & 7, uint8_t(value));
}

uint8_t qz_serial_c::read_register(unsigned n, unsigned offset) {
  serial_port_t& p = s[n];
  switch (offset) {
    case 0: {
      if (p.line_cntl.dlab) return p.divisor_lsb;
      uint8_t value;
      if (p.fifo_cntl.enable) {
        // The oldest byte is at index 0 and the rest move down after a read; an empty FIFO returns
        // whatever index 0 last held.
        value = p.rx_fifo[0];
        if (p.rx_fifo_end > 0) {
          std::memmove(p.rx_fifo, p.rx_fifo + 1, sizeof(p.rx_fifo) - 1);
          p.rx_fifo_end--;
        }
      } else {
        value = p.rxbuffer;
      }
      // With bytes left in the FIFO the conditions stand and the line is not lowered, so the guest
      // can go on reading until it is empty.
      if (!p.fifo_cntl.enable || p.rx_fifo_end == 0) {
        p.line_status.rxdata_ready = false;
        p.rx_interrupt = p.rx_ipending = false;
        if (p.fifo_cntl.enable) p.fifo_interrupt = p.fifo_ipending = false;
        serial_lower_irq(p);
      }
      return value;
    }
    case 1:
      if (p.line_cntl.dlab) return p.divisor_msb;
      return uint8_t(p.int_enable.modstat_enable << 3 | p.int_enable.rxlstat_enable << 2 |
                     p.int_enable.txhold_enable << 1 | p.int_enable.rxdata_enable);
    case 2: {
      // The order of the tests is the priority when several conditions are set. With the FIFO
      // enabled and only received data signalled, id 2 gives 0xC0 | 2 << 1 = 0xC4. A modem status
      // change has id 0 and differs from an idle port only in bit 0.
      uint8_t id = 0;
      bool none = false;
      if (p.ls_interrupt)
        id = 3;
      else if (p.fifo_interrupt)
        id = 6;
      else if (p.rx_interrupt)
        id = 2;
      else if (p.tx_interrupt)
        id = 1;
      else
        none = !p.ms_interrupt;
      p.int_ident.int_ID = id;
      p.int_ident.ipending = none;
      p.tx_interrupt = false;
      serial_lower_irq(p);
      return uint8_t((p.fifo_cntl.enable ? 0xC0 : 0) | id << 1 | none);
    }
    case 3:
      return uint8_t(p.line_cntl.dlab << 7 | p.line_cntl.break_cntl << 6 |
                     p.line_cntl.stick_parity << 5 | p.line_cntl.evenparity_sel << 4 |
                     p.line_cntl.parity_enable << 3 | p.line_cntl.stopbits << 2 |
                     p.line_cntl.wordlen_sel);
    case 4:
      return uint8_t(p.modem_cntl.local_loopback << 4 | p.modem_cntl.out2 << 3 |
                     p.modem_cntl.out1 << 2 | p.modem_cntl.rts << 1 | p.modem_cntl.dtr);
    case 5: {
      const auto& ls = p.line_status;
      uint8_t value = uint8_t(ls.fifo_error << 7 | ls.tsr_empty << 6 | ls.thr_empty << 5 |
                              ls.break_int << 4 | ls.framing_error << 3 | ls.parity_error << 2 |
                              ls.overrun_error << 1 | ls.rxdata_ready);
      // The value is put together before this, because the read itself clears the error bits and
      // their interrupt.
      p.ls_interrupt = p.ls_ipending = false;
      p.line_status.break_int = p.line_status.framing_error = p.line_status.overrun_error = false;
      serial_lower_irq(p);
      return value;
    }
    case 6: {
      auto& ms = p.modem_status;
      uint8_t value = uint8_t(ms.dcd << 7 | ms.ri << 6 | ms.dsr << 5 | ms.cts << 4 |
                              ms.delta_dcd << 3 | ms.ri_trailedge << 2 | ms.delta_dsr << 1 |
                              ms.delta_cts);
      p.ms_interrupt = p.ms_ipending = false;
      ms.delta_cts = ms.delta_dsr = ms.ri_trailedge = ms.delta_dcd = false;
      serial_lower_irq(p);
      return value;
    }
    default: return p.scratch;
  }
}

void qz_serial_c::write_register(unsigned n, unsigned offset, uint8_t value) {
  serial_port_t& p = s[n];
  switch (offset) {
    case 0:
      if (p.line_cntl.dlab) {
        p.divisor_lsb = value;
        set_divisor_rate(p);
      } else {
        write_thr(p, value);
      }
      return;
    case 1:
      if (p.line_cntl.dlab) {
        p.divisor_msb = value;
        set_divisor_rate(p);
      } else {
        write_ier(p, value);
      }
      return;
    case 2:
      // Only the switch from off to on empties both FIFOs; writing the enable bit again keeps
      // their contents unless bits 1 or 2 ask for a clear.
      if ((value & 0x01) && !p.fifo_cntl.enable) p.rx_fifo_end = p.tx_fifo_end = 0;
      p.fifo_cntl.enable = value & 0x01;
      if (value & 0x02) p.rx_fifo_end = 0;
      if (value & 0x04) p.tx_fifo_end = 0;
      p.fifo_cntl.rxtrigger = uint8_t(value >> 6);
      return;
    case 3: {
      auto& lc = p.line_cntl;
      lc.wordlen_sel = value & 0x03;
      lc.stopbits = value & 0x04;
      lc.parity_enable = value & 0x08;
      lc.evenparity_sel = value & 0x10;
      lc.stick_parity = value & 0x20;
      lc.break_cntl = value & 0x40;
      // In loopback the port receives its own break: a zero byte with the break and framing bits
      // set.
      if (p.modem_cntl.local_loopback && lc.break_cntl) {
        p.line_status.break_int = p.line_status.framing_error = true;
        rx_fifo_enq(p, 0);
      }
      bool dlab = value & 0x80;
      // Reception starts when the guest first closes the divisor latch, that is, when it has set
      // the rate. rx_pollstate keeps later changes from arming the timer again, since
      // serial_rx_timer rearms itself.
      if (!dlab && lc.dlab && !p.rx_pollstate && p.baudrate) {
        p.rx_pollstate = 1;
        pc_system.arm_timer_usec(p.rx_timer_index, char_usec(p, 1), false);
      }
      lc.dlab = dlab;
      return;
    }
    case 4: write_mcr(n, value); return;
    case 7: p.scratch = value; return;
    default: return;  // the status registers are read-only
  }
}

void qz_serial_c::set_divisor_rate(serial_port_t& p) {
  // Divisor 12 gives 1843200 / 192 = 9600 baud. Zero, which can occur between the writes of the
  // two halves, leaves the rate as it was.
  unsigned divisor = p.divisor_msb << 8 | p.divisor_lsb;
  if (divisor) p.baudrate = 1843200u / (divisor * 16u);
}

void qz_serial_c::write_thr(serial_port_t& p, uint8_t value) {
  // Cuts the byte to the word length: wordlen_sel 0 leaves five bits, 0xFF >> 3 = 0x1F.
  value &= uint8_t(0xFF >> (3 - p.line_cntl.wordlen_sel));
  auto& ls = p.line_status;
  // With the FIFO on, thr_empty off means that bytes already wait there, so the new one joins at
  // the end.
  if (!ls.thr_empty) {
    if (p.fifo_cntl.enable && p.tx_fifo_end < 16) p.tx_fifo[p.tx_fifo_end++] = value;
    return;  // otherwise the byte is lost
  }
  if (p.fifo_cntl.enable)
    p.tx_fifo[p.tx_fifo_end++] = value;
  else
    p.thrbuffer = value;
  ls.thr_empty = false;
  if (!ls.tsr_empty) {
    p.tx_interrupt = false;
    serial_lower_irq(p);
    return;
  }
  // The shifter is idle, so the byte moves on at once. A single byte therefore leaves thr_empty
  // set again and, if enabled, raises the transmit interrupt before the byte has gone out.
  if (p.fifo_cntl.enable) {
    p.tsrbuffer = p.tx_fifo[0];
    std::memmove(p.tx_fifo, p.tx_fifo + 1, sizeof(p.tx_fifo) - 1);
    ls.thr_empty = --p.tx_fifo_end == 0;
  } else {
    p.tsrbuffer = p.thrbuffer;
    ls.thr_empty = true;
  }
  ls.tsr_empty = false;
  if (ls.thr_empty && p.int_enable.txhold_enable) {
    p.tx_interrupt = true;
    raise_irq(p);
  }
  pc_system.arm_timer_usec(p.tx_timer_index, char_usec(p, 1), false);
}

void qz_serial_c::write_ier(serial_port_t& p, uint8_t value) {
  auto& ie = p.int_enable;
  bool raised = false, lowered = false;
  // An enable bit that goes off holds its conditions back; on, it lets them
  // through again.
  auto gate = [&](bool on, bool& condition, bool& held) {
    if (on && held) {
      condition = true;
      held = false;
      raised = true;
    } else if (!on && condition) {
      held = true;
      condition = false;
      lowered = true;
    }
  };
  bool rx_on = value & 0x01, tx_on = value & 0x02, ls_on = value & 0x04, ms_on = value & 0x08;
  // Only a bit that changes matters. The FIFO timeout is gated along with received data, since
  // both share this enable bit.
  if (rx_on != ie.rxdata_enable) {
    gate(rx_on, p.rx_interrupt, p.rx_ipending);
    gate(rx_on, p.fifo_interrupt, p.fifo_ipending);
  }
  if (tx_on != ie.txhold_enable) {
    // The transmit condition has no held copy, as thr_empty already tells it: enabling the bit
    // with an empty holding register interrupts immediately.
    p.tx_interrupt = tx_on && p.line_status.thr_empty;
    raised |= p.tx_interrupt;
    lowered |= !tx_on;
  }
  if (ls_on != ie.rxlstat_enable) gate(ls_on, p.ls_interrupt, p.ls_ipending);
  if (ms_on != ie.modstat_enable) gate(ms_on, p.ms_interrupt, p.ms_ipending);
  ie.rxdata_enable = rx_on;
  ie.txhold_enable = tx_on;
  ie.rxlstat_enable = ls_on;
  ie.modstat_enable = ms_on;
  // All conditions are up to date by now, so serial_lower_irq drops the line only if none of them
  // is left.
  if (lowered) serial_lower_irq(p);
  if (raised) raise_irq(p);
}

void qz_serial_c::write_mcr(unsigned n, uint8_t value) {
  serial_port_t& p = s[n];
  auto& mc = p.modem_cntl;
  auto& ms = p.modem_status;
  bool dtr = value & 0x01, rts = value & 0x02;
  bool mouse = p.io_mode == SER_MODE_MOUSE;
  // A driver looks for the mouse by dropping RTS and raising it again with DTR on. RTS off takes
  // detect_mouse to 1, RTS on from there to 2; the id is queued further down. The word length must
  // be at least seven bits.
  if (mouse && p.line_cntl.wordlen_sel >= 2 && dtr) {
    if (!rts)
      detect_mouse = 1;
    else if (detect_mouse == 1)
      detect_mouse = 2;
  }
  mc.dtr = dtr;
  mc.rts = rts;
  mc.out1 = value & 0x04;
  mc.out2 = value & 0x08;
  bool loopback = value & 0x10;
  if (loopback != mc.local_loopback) {
    mc.local_loopback = loopback;
    if (loopback && p.line_cntl.break_cntl) {
      p.line_status.break_int = p.line_status.framing_error = true;
      rx_fifo_enq(p, 0);
    }
  }
  if (mc.local_loopback) {
    // Loopback ties the outputs to the status inputs: RTS to CTS, DTR to DSR, OUT2 to DCD and OUT1
    // to RI. Each change sets a delta bit, except that RI counts only when it falls.
    auto follow = [&](bool& line, bool level, bool& delta) {
      if (line != level) {
        delta = true;
        p.ms_ipending = true;
      }
      line = level;
    };
    follow(ms.cts, mc.rts, ms.delta_cts);
    follow(ms.dsr, mc.dtr, ms.delta_dsr);
    follow(ms.dcd, mc.out2, ms.delta_dcd);
    if (ms.ri && !mc.out1) {
      ms.ri_trailedge = true;
      p.ms_ipending = true;
    }
    ms.ri = mc.out1;
    // With the enable bit off the condition stays in ms_ipending until write_ier lets it through.
    if (p.ms_ipending && p.int_enable.modstat_enable) {
      p.ms_interrupt = true;
      p.ms_ipending = false;
      raise_irq(p);
    }
    return;
  }
  if (mouse && detect_mouse == 2) {
    static const uint8_t wheel_id[] = {'M', 'Z', '@', 0, 0, 0};
    // The id replaces everything queued, starting at index 0, so that the driver does not read old
    // motion first. Only the wheel type sends all six bytes; the others send 'M'.
    unsigned length = mouse_type == MOUSE_SERIAL_WHEEL ? sizeof(wheel_id) : 1;
    std::memcpy(mouse_internal_buffer.buffer, wheel_id, length);
    mouse_internal_buffer.num_elements = length;
    mouse_internal_buffer.head = 0;
    detect_mouse = 0;
  }
  ms.cts = ms.dsr = true;
  ms.ri = ms.dcd = false;
}

// --------------------------------------------------------------- interrupts

void qz_serial_c::raise_irq(serial_port_t& p) {
  // OUT2 gates the interrupt line, as on a PC; the condition flags are set all the same.
  if (p.modem_cntl.out2) device_hub.dev_pic->raise_irq(p.irq);
}

void qz_serial_c::serial_lower_irq(serial_port_t& p) {
  // The line is shared by all five conditions, so clearing one must not hide another.
  if (!p.ls_interrupt && !p.ms_interrupt && !p.rx_interrupt && !p.tx_interrupt &&
      !p.fifo_interrupt)
    device_hub.dev_pic->lower_irq(p.irq);
}

void qz_serial_c::rx_fifo_enq(serial_port_t& p, uint8_t byte) {
  auto& ls = p.line_status;
  // A condition whose enable bit is off is held back, and raises nothing.
  auto signal = [](bool enable, bool& condition, bool& held) {
    (enable ? condition : held) = true;
    return enable;
  };
  if (p.fifo_cntl.enable) {
    // A full FIFO keeps its old bytes and drops the new one.
    if (p.rx_fifo_end == 16) {
      ls.overrun_error = true;
      if (!signal(p.int_enable.rxlstat_enable, p.ls_interrupt, p.ls_ipending)) return;
    } else {
      p.rx_fifo[p.rx_fifo_end++] = byte;
      // Below the trigger level each byte restarts a timer of 16 character times. If 5 bytes
      // arrive in an empty FIFO at level 14 and then nothing, serial_fifo_timer reports them;
      // without it they would wait for nine more.
      if (p.rx_fifo_end < rx_trigger_level[p.fifo_cntl.rxtrigger]) {
        pc_system.arm_timer_usec(p.fifo_timer_index, char_usec(p, 16), false);
        return;
      }
      pc_system.deactivate_timer(p.fifo_timer_index);
      ls.rxdata_ready = true;
      if (!signal(p.int_enable.rxdata_enable, p.rx_interrupt, p.rx_ipending)) return;
    }
  } else {
    // Without the FIFO the new byte overwrites the unread one. The overrun has its own raise_irq,
    // because the receive enable may be off.
    if (ls.rxdata_ready) {
      ls.overrun_error = true;
      if (signal(p.int_enable.rxlstat_enable, p.ls_interrupt, p.ls_ipending)) raise_irq(p);
    }
    p.rxbuffer = byte;
    ls.rxdata_ready = true;
    if (!signal(p.int_enable.rxdata_enable, p.rx_interrupt, p.rx_ipending)) return;
  }
  raise_irq(p);
}

// ------------------------------------------------------------------ timers

unsigned qz_serial_c::firing_port(int serial_port_t::*timer) const {
  // One callback serves all four ports; the member pointer picks the kind of timer whose index is
  // compared. Without a match port 0 is returned.
  unsigned firing = pc_system.get_firing_timer();
  for (unsigned n = 0; n < N_PORTS; n++)
    if (s[n].*timer == int(firing)) return n;
  return 0;
}

void qz_serial_c::serial_tx_timer(void* owner) {
  qz_serial_c* self = static_cast<qz_serial_c*>(owner);
  unsigned n = self->firing_port(&serial_port_t::tx_timer_index);
  serial_port_t& p = self->s[n];
  auto& ls = p.line_status;
  if (p.modem_cntl.local_loopback)
    self->rx_fifo_enq(p, p.tsrbuffer);
  else
    self->transmit(n, p.tsrbuffer);
  ls.tsr_empty = true;
  if (p.tx_fifo_end > 0) {
    p.tsrbuffer = p.tx_fifo[0];
    std::memmove(p.tx_fifo, p.tx_fifo + 1, sizeof(p.tx_fifo) - 1);
    ls.thr_empty = --p.tx_fifo_end == 0;
  } else if (!ls.thr_empty) {
    p.tsrbuffer = p.thrbuffer;
    ls.thr_empty = true;
  } else {
    // Nothing is left, so the timer stays off until write_thr finds the shifter idle and arms it.
    return;
  }
  ls.tsr_empty = false;
  // This comes as the last waiting byte enters the shifter, which gives the guest one character
  // time to supply more.
  if (ls.thr_empty && p.int_enable.txhold_enable) {
    p.tx_interrupt = true;
    self->raise_irq(p);
  }
  pc_system.arm_timer_usec(p.tx_timer_index, char_usec(p, 1), false);
}

void qz_serial_c::serial_rx_timer(void* owner) {
  qz_serial_c* self = static_cast<qz_serial_c*>(owner);
  unsigned n = self->firing_port(&serial_port_t::rx_timer_index);
  serial_port_t& p = self->s[n];
  // Output that the peer could not take has no timer of its own, so it is retried at every receive
  // poll.
  self->flush_pending(n);
  uint32_t usec;
  // An unread byte without FIFO would be overwritten, so the next one stays in the back-end and
  // the port looks again after a quarter of a character.
  if (!p.fifo_cntl.enable && p.line_status.rxdata_ready) {
    usec = char_usec(p, 0.25);
  } else {
    uint8_t byte;
    if (self->receive(n, &byte)) {
      if (!p.modem_cntl.local_loopback) self->rx_fifo_enq(p, byte);
      usec = char_usec(p, 1);
    } else {
      usec = p.fifo_cntl.enable ? char_usec(p, 1) : uint32_t(IDLE_POLL_USEC);
    }
  }
  pc_system.arm_timer_usec(p.rx_timer_index, usec, false);
}

void qz_serial_c::serial_fifo_timer(void* owner) {
  qz_serial_c* self = static_cast<qz_serial_c*>(owner);
  serial_port_t& p = self->s[self->firing_port(&serial_port_t::fifo_timer_index)];
  p.line_status.rxdata_ready = true;
  if (p.int_enable.rxdata_enable) {
    p.fifo_interrupt = true;
    self->raise_irq(p);
  } else {
    p.fifo_ipending = true;
  }
}

// ---------------------------------------------------------------- back-ends

void qz_serial_c::transmit(unsigned n, uint8_t byte) {
  serial_port_t& p = s[n];
  if (p.io_mode == SER_MODE_FILE) {
    std::fputc(byte, p.output_file);
    std::fflush(p.output_file);
    return;
  }
  if (!p.stream) return;  // none, mouse, or a peer that has gone
  flush_pending(n);
  // A byte goes straight out only if no older one waits, or it would overtake them.
  if (p.stream && p.pending_output.empty()) {
    switch (p.stream->send(byte)) {
      case host::STREAM_DONE: return;
      case host::STREAM_LOST: lose_peer(n); return;
      case host::STREAM_WAIT: break;
    }
  }
  if (!p.stream) return;
  if (p.pending_output.size() < MAX_PENDING_OUTPUT) {
    p.pending_output.push_back(byte);
  } else if (!p.output_dropped) {
    // Reported once per jam; flush_pending clears the flag when the queue has run empty.
    p.output_dropped = true;
    error("com%d: the peer takes no output; bytes beyond %u are dropped", int(n + 1),
          unsigned(MAX_PENDING_OUTPUT));
  }
}

void qz_serial_c::flush_pending(unsigned n) {
  serial_port_t& p = s[n];
  while (p.stream && !p.pending_output.empty()) {
    // The byte leaves the queue only after the send succeeded, so a peer that is busy loses
    // nothing.
    switch (p.stream->send(p.pending_output.front())) {
      case host::STREAM_DONE: p.pending_output.pop_front(); break;
      case host::STREAM_WAIT: return;
      case host::STREAM_LOST: lose_peer(n); return;
    }
  }
  if (p.pending_output.empty()) p.output_dropped = false;
}

bool qz_serial_c::receive(unsigned n, uint8_t* byte) {
  serial_port_t& p = s[n];
  if (p.io_mode == SER_MODE_MOUSE) {
    auto& mb = mouse_internal_buffer;
    if (int(n) != mouse_port || mb.num_elements == 0) return false;
    *byte = mb.buffer[mb.head];
    mb.head = (mb.head + 1) % MOUSE_BUFFER_SIZE;
    mb.num_elements--;
    return true;
  }
  if (!p.stream) return false;
  // While received data is ready no more is taken from the socket, which keeps a fast peer from
  // overrunning the FIFO.
  if (p.io_mode == SER_MODE_SOCKET && p.line_status.rxdata_ready) return false;
  switch (p.stream->receive(byte)) {
    case host::STREAM_DONE: return true;
    case host::STREAM_WAIT: return false;
    case host::STREAM_LOST: lose_peer(n); return false;
  }
  return false;
}

// A peer that has gone is dropped once; the port runs on without it.
void qz_serial_c::lose_peer(unsigned n) {
  serial_port_t& p = s[n];
  // A null stream makes transmit, flush_pending and receive return early, so the loss is reported
  // once.
  p.stream.reset();
  p.pending_output.clear();
  info("com%d: the peer has closed the connection; the port runs on without it", int(n + 1));
}

// ------------------------------------------------------------ serial mouse

void qz_serial_c::mouse_event(void* owner, int dx, int dy, int dz, unsigned buttons) {
  qz_serial_c* self = static_cast<qz_serial_c*>(owner);
  if (self->mouse_port < 0 || self->s[self->mouse_port].io_mode != SER_MODE_MOUSE) return;
  self->update_mouse_data(dx, dy, dz, buttons);
}

void qz_serial_c::update_mouse_data(int dx, int dy, int dz, unsigned buttons) {
  const serial_port_t& p = s[mouse_port];
  // A serial mouse draws its power from these two lines, so without both it does not report; the
  // motion is dropped.
  if (!p.modem_cntl.dtr || !p.modem_cntl.rts) return;
  if (dx < -1 || dx > 1) dx /= 2;
  if (dy < -1 || dy > 1) dy /= 2;
  dx = clamp(dx, -128, 127);
  dy = clamp(dy, -128, 127);
  // Motion waiting for a full buffer saturates rather than wraps.
  constexpr int64_t LIMIT = 1 << 24;
  mouse_delayed_dx = clamp(int64_t(mouse_delayed_dx) + dx, -LIMIT, LIMIT);
  // y is subtracted because the three-byte packet format counts downward as positive; the MSYS
  // branch turns it back.
  mouse_delayed_dy = clamp(int64_t(mouse_delayed_dy) - dy, -LIMIT, LIMIT);
  mouse_delayed_dz = clamp(dz, -LIMIT, LIMIT);
  auto& mb = mouse_internal_buffer;
  // A crowded ring leaves the motion in the delayed counts for a later event. From 43 bytes the
  // longest packet, 5 bytes, leads to 48 at most.
  if (mb.num_elements >= 44) return;
  int x = take_delayed(mouse_delayed_dx);
  int y = take_delayed(mouse_delayed_dy);
  int z = take_delayed(mouse_delayed_dz);
  bool left = buttons & 1, right = buttons & 2, middle = buttons & 4;
  uint8_t packet[5];
  unsigned length;
  if (mouse_type == MOUSE_SERIAL_MSYS) {
    // Button bits are 0 when pressed: 0x87 with none, 0x83 with the left one.
    packet[0] = uint8_t(0x80 | !left << 2 | !middle << 1 | !right);
    packet[1] = uint8_t(x / 2);
    packet[2] = uint8_t(-(y / 2));
    packet[3] = packet[4] = 0;
    length = 5;
  } else {
    // Bit 6 marks the first byte, which also carries the top two bits of x and y. With x = -3, y =
    // 5 and no button the bytes are 0x43, 0x3D and 0x05.
    packet[0] = uint8_t(0x40 | left << 5 | right << 4 | ((y >> 6) & 3) << 2 | ((x >> 6) & 3));
    packet[1] = uint8_t(x & 0x3F);
    packet[2] = uint8_t(y & 0x3F);
    // The wheel count goes out negated in four bits, so z = 1 gives 0x0F; the byte is sent only
    // for the wheel type.
    packet[3] = uint8_t(middle << 4 | (-z & 0x0F));
    length = mouse_type == MOUSE_SERIAL_WHEEL ? 4 : 3;
  }
  for (unsigned i = 0; i < length; i++)
    mb.buffer[(mb.head + mb.num_elements++) % MOUSE_BUFFER_SIZE] = packet[i];
}
