// The serial ports COM1 to COM4: 16550A UARTs with 16-byte receive and
// transmit FIFOs, each joined to a host back-end (an output file, a TCP
// socket, a local pipe or the host mouse). Characters move at the
// programmed baud rate through three timers per port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "framework/devmodel.h"

namespace host {
class byte_stream;
}

// io_mode of a port.
enum { SER_MODE_NONE = 0, SER_MODE_FILE = 1, SER_MODE_MOUSE = 4, SER_MODE_SOCKET = 5, SER_MODE_PIPE = 6 };

struct serial_port_t {
  // Interrupt conditions, and those held back while their enable bit is off.
  bool ls_interrupt, ms_interrupt, rx_interrupt, tx_interrupt, fifo_interrupt;
  bool ls_ipending, ms_ipending, rx_ipending, fifo_ipending;
  uint8_t irq;
  uint8_t rx_fifo_end, tx_fifo_end;  // bytes in each FIFO
  uint32_t baudrate;
  int tx_timer_index;
  uint32_t rx_pollstate;  // the receive poll has been started
  int rx_timer_index;
  int fifo_timer_index;

  int io_mode;
  std::FILE* output_file;
  std::unique_ptr<host::byte_stream> stream;  // socket or pipe
  // Bytes the peer had no room for yet, sent before the next ones.
  std::deque<uint8_t> pending_output;
  bool output_dropped;  // reported once

  uint8_t rxbuffer, thrbuffer;
  struct {
    bool rxdata_enable, txhold_enable, rxlstat_enable, modstat_enable;
  } int_enable;
  struct {
    bool ipending;  // true: no interrupt
    uint8_t int_ID;
  } int_ident;
  struct {
    bool enable;
    uint8_t rxtrigger;  // 0-3: 1, 4, 8 or 14 bytes
  } fifo_cntl;
  struct {
    uint8_t wordlen_sel;  // 0-3: 5-8 data bits
    bool stopbits, parity_enable, evenparity_sel, stick_parity, break_cntl, dlab;
  } line_cntl;
  struct {
    bool dtr, rts, out1, out2, local_loopback;
  } modem_cntl;
  struct {
    bool rxdata_ready, overrun_error, parity_error, framing_error, break_int, thr_empty, tsr_empty,
        fifo_error;
  } line_status;
  struct {
    bool delta_cts, delta_dsr, ri_trailedge, delta_dcd, cts, dsr, ri, dcd;
  } modem_status;
  uint8_t scratch, tsrbuffer;
  uint8_t rx_fifo[16], tx_fifo[16];
  uint8_t divisor_lsb, divisor_msb;
};

class qz_serial_c : public qz_devmodel_c {
 public:
  static constexpr unsigned N_PORTS = 4;
  static constexpr unsigned MOUSE_BUFFER_SIZE = 48;
  // Output a slow peer has not taken yet, kept before bytes are dropped.
  static constexpr size_t MAX_PENDING_OUTPUT = 1 << 20;

  qz_serial_c();
  ~qz_serial_c() override;

  void init() override;
  void register_state() override;
  void after_restore() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  // The hub's mouse hook for a serial mouse.
  static void mouse_event(void* owner, int dx, int dy, int dz, unsigned buttons);

  serial_port_t s[N_PORTS];

  // The serial mouse.
  uint32_t detect_mouse;  // 0, 1 or 2: progress of the driver's detection
  int mouse_port;         // the port in mouse mode, -1 for none
  unsigned mouse_type;    // keyboard_mouse.mouse.type: 3, 4 or 5
  int32_t mouse_delayed_dx, mouse_delayed_dy, mouse_delayed_dz;
  struct {
    uint32_t num_elements;
    uint8_t buffer[MOUSE_BUFFER_SIZE];
    uint32_t head;
  } mouse_internal_buffer;

 private:
  void init_port(unsigned n);
  void open_backend(unsigned n);
  void open_socket(unsigned n, bool server, const std::string& dev);
  uint8_t read_register(unsigned n, unsigned offset);
  void write_register(unsigned n, unsigned offset, uint8_t value);
  void write_thr(serial_port_t& p, uint8_t value);
  void write_ier(serial_port_t& p, uint8_t value);
  void write_mcr(unsigned n, uint8_t value);
  void set_divisor_rate(serial_port_t& p);

  void raise_irq(serial_port_t& p);
  void serial_lower_irq(serial_port_t& p);
  void rx_fifo_enq(serial_port_t& p, uint8_t byte);
  void transmit(unsigned n, uint8_t byte);
  bool receive(unsigned n, uint8_t* byte);
  void flush_pending(unsigned n);
  void lose_peer(unsigned n);
  unsigned firing_port(int serial_port_t::*timer) const;
  void update_mouse_data(int dx, int dy, int dz, unsigned buttons);

  static void serial_tx_timer(void* owner);
  static void serial_rx_timer(void* owner);
  static void serial_fifo_timer(void* owner);
};

extern qz_serial_c* the_serial;
