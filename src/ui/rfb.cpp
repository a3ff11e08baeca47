/*
 * Shows the machine's screen to a network viewer over the RFB protocol and brings back its keys
 * and mouse. The server thread accepts one viewer at a time, does the handshake and queues input;
 * the simulation thread draws into an 8-bit frame, and its poll_events handles the queue and sends
 * the changed rectangle. queue_lock guards the queue and the toggle count, send_lock the
 * connection, the sending and the size told to new viewers. The frame holds the header bar, the
 * guest screen and the status line from top to bottom. open_frontend creates the frame before it
 * starts the thread, and exit joins the thread before it clears the frame.
 */
#include "ui/rfb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host.h"
#include "ui/fonts.h"
#include "ui/keymap.h"
#include "ui/keys.h"

namespace {

// The guest area at start, and the size that stays for viewers without desktop-size support.
constexpr unsigned START_FRAME_WIDTH = 720;
constexpr unsigned START_GUEST_HEIGHT = 480;
constexpr unsigned MAX_MODE_WIDTH = 1024;
constexpr unsigned MAX_MODE_HEIGHT = 768;
constexpr int32_t ENCODING_RAW = 0;
// A pseudo-encoding: its rectangle carries the new frame size and no pixels.
constexpr int32_t ENCODING_DESKTOP_SIZE = -223;
// Encodings kept of a client's list; the rest are read and dropped.
constexpr size_t MAX_ENCODINGS = 64;
// Bytes a client sends that the server ignores are read in pieces this big.
constexpr size_t DRAIN_CHUNK = 4096;
// A viewer that takes no data for this long is dropped.
constexpr int SEND_TIMEOUT_MS = 10000;
// How long open_frontend waits for a first viewer unless a timeout= option says otherwise.
constexpr int DEFAULT_TIMEOUT_S = 30;

// The text and header colours as DAC indexes of the standard palette.
constexpr uint8_t TEXT_COLOURS[16] = {0,    1,    2,    3,    4,    5,    6,    7,
                                      0x38, 0x09, 0x12, 0x1B, 0x24, 0x2D, 0x36, 0x3F};
// Left edges of the status slots. Slot i reaches from entry i to entry i + 1, so there is one
// entry more than slots; slot 0, from 0 to 170, holds the speed.
constexpr unsigned STATUS_POSITIONS[MAX_STATUS_ITEMS + 2] = {0,   170, 210, 250, 290, 330,
                                                             370, 410, 450, 490, 530, 570};

// Text attributes: the low nibble is the foreground, the high nibble the background. 0xF0 is
// colour 0 on colour 15.
enum { ATTR_HEADER = 0xF0, ATTR_INACTIVE = 0xF7, ATTR_WRITE = 0xC0, ATTR_ACTIVE = 0xA0 };

// X keysyms the capture toggle watches.
constexpr uint32_t XK_CONTROL_L = 0xFFE3, XK_CONTROL_R = 0xFFE4, XK_ALT_L = 0xFFE9,
                   XK_F10 = 0xFFC7, XK_F12 = 0xFFC9;

// RFB numbers go high byte first: 0x1234 is sent as 12 34.
void put16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}
unsigned get16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// A connected client's socket: reads wait in short steps, so that the
// server notices the end of the run.
class socket_source : public rfb_byte_source {
 public:
  // Keeps a reference to the flag, which must outlive this object.
  socket_source(host::socket_t s, const std::atomic<bool>& running) : s(s), running(running) {}
  // Returns 1 when all n bytes have arrived, 0 when the peer closed the connection, -1 on an error
  // or at the end of the run.
  int read_exact(uint8_t* buffer, size_t n) override {
    while (n > 0) {
      int ready = host::wait_readable(s, 100);
      if (ready < 0) return -1;
      if (ready == 0) {
        if (!running) return -1;
        continue;
      }
      // A receive may bring fewer bytes than asked for, so the loop moves on by what came.
      long got = host::receive_some(s, buffer, n);
      if (got <= 0) return got == 0 ? 0 : -1;
      buffer += got;
      n -= size_t(got);
    }
    return 1;
  }

 private:
  host::socket_t s;
  const std::atomic<bool>& running;
};

// Reads and drops n bytes.
int skip(rfb_byte_source& in, uint64_t n) {
  // A fixed buffer keeps memory use independent of the length a client announces: 10000 bytes are
  // read as 4096, 4096 and 1808.
  uint8_t buffer[DRAIN_CHUNK];
  while (n > 0) {
    size_t step = size_t(std::min<uint64_t>(n, sizeof(buffer)));
    int r = in.read_exact(buffer, step);
    if (r != 1) return r;
    n -= step;
  }
  return 1;
}

}  // namespace

// The frame stays empty until open_frontend, and the drawing entry points test for that. 0xFFFF as
// the previous cursor place matches no cell.
qz_rfb_gui_c::qz_rfb_gui_c()
    : frame_w(0), frame_h(0), bar_height(HEADER_BAR_HEIGHT), tile_w(VGA_TILE_WIDTH),
      tile_h(VGA_TILE_HEIGHT), mode_w(START_FRAME_WIDTH), mode_h(START_GUEST_HEIGHT),
      draw_w(START_FRAME_WIDTH), draw_h(START_GUEST_HEIGHT), text_rows(25), text_columns(80),
      font_height(16), font_width(8), colour_map(), dirty{0, 0, 0, 0}, status_active(),
      cursor_prev_x(0xFFFF), cursor_prev_y(0xFFFF), pointer_seen(false), last_buttons(0),
      last_x(0), last_y(0), speed_ms(0), speed_ticks(0), capture_toggles(0),
      connection(host::NO_SOCKET), running(false), client_seen(false), desktop_resize_ok(false),
      full_update(false), shared_frame_w(0), shared_frame_h(0), listen_address("127.0.0.1"),
      server_ready(false), port(0) {}

// Harmless after an earlier exit, as a joined thread is no longer joinable.
qz_rfb_gui_c::~qz_rfb_gui_c() { exit(); }

// ------------------------------------------------------------ start-up

void qz_rfb_gui_c::open_frontend(int argc, char** argv, unsigned tile_width,
                                 unsigned tile_height, unsigned header_bar_height) {
  set_prefix("RFB");
  bar_height = header_bar_height;
  tile_w = tile_width;
  tile_h = tile_height;
  builtin_text_font(glyph_table);
  std::fill(std::begin(colour_map), std::end(colour_map), uint8_t(0));
  // Entries 7 and 63 are text colours 7 and 15, so the header bar gets a white background before
  // the guest has set a palette. The others start black.
  colour_map[7] = 0xAD;
  colour_map[63] = 0xFF;
  resize_frame(START_FRAME_WIDTH, START_GUEST_HEIGHT);
  mode_w = draw_w = START_FRAME_WIDTH;
  mode_h = draw_h = START_GUEST_HEIGHT;
  encodings.clear();
  client_seen = false;
  desktop_resize_ok = false;

  // The options first: the address decides where the server listens.
  int timeout = DEFAULT_TIMEOUT_S;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    char* end = nullptr;
    // The number needs at least one digit and nothing after it: "timeout=45" is taken, while
    // "timeout=" and "timeout=45s" end in the panic below.
    if (std::strncmp(arg, "timeout=", 8) == 0 && (std::strtol(arg + 8, &end, 10), end != arg + 8) &&
        *end == 0) {
      timeout = int(std::strtol(arg + 8, nullptr, 10));
    } else if (std::strncmp(arg, "listen=", 7) == 0 && arg[7]) {
      listen_address = arg + 7;
    } else {
      panic("Unknown rfb option '%s'", arg);
    }
  }

  // Set before the thread starts, since its accept loop ends as soon as this is false.
  running = true;
  server_ready = false;
  server = host::thread([this] { server_thread(); });
  // The thread sets server_ready after it has stored either the port or the failure message, and
  // the lines below read those. The wait ends after about five seconds.
  for (int waited = 0; !server_ready && waited < 5000; waited += 10) host::sleep_ms(10);
  if (!server_failure.empty())
    panic("%s", server_failure.c_str());
  else
    info("RFB server listening on %s port %u", listen_address.c_str(), unsigned(port));
  host::set_thread_priority(host::PRIORITY_BELOW_NORMAL);

  if (qz_param_bool_c* p = sim_interface->lookup_param_bool("display.private_colormap")) p->get();
  qz_param_bool_c* mapping = sim_interface->lookup_param_bool("keyboard_mouse.keyboard.use_mapping");
  // Loads the keymap under the same setting that key_event tests for each key.
  if (mapping && mapping->get())
    load_keymap(sim_interface->lookup_param_string("keyboard_mouse.keyboard.keymap")->getptr(),
                rfb_keysym_by_name);

  // From here a panic ends the run: nobody can answer a question.
  for (int i = 0; i < log_output->get_logger_count(); i++)
    log_output->get_logger(i)->set_action(LOGLEV_PANIC, ACT_FATAL);

  // Any accepted connection ends the wait, even before its handshake. A timeout of 30 makes up to
  // 1500 steps of 20 ms.
  for (int waited = 0; !client_seen && waited < timeout * 1000; waited += 20) host::sleep_ms(20);
  if (!client_seen) panic("timeout! no client present");
  dialog_caps = 0;
  own_frame_buffer = true;
}

// The order matters: clear running, wake a blocked read or send by shutting the socket down, join,
// and then drop the frame.
void qz_rfb_gui_c::exit() {
  if (server.joinable()) {
    running = false;
    {
      // Released before the join: serve_client takes send_lock on its way out, and the join would
      // never return if it were held here.
      std::lock_guard<host::mutex> guard(send_lock);
      if (connection != host::NO_SOCKET) host::shutdown_socket(connection);
    }
    server.join();
  }
  frame.clear();
  frame_w = frame_h = 0;
  bar_pictures.clear();
  bar_buttons.clear();
}

// ------------------------------------------------------------ server thread

void qz_rfb_gui_c::server_thread() {
  host::set_thread_priority(host::PRIORITY_IDLE);
  auto fail = [this](std::string message) {
    // Message first, flag second, because open_frontend looks at the message once it sees the
    // flag.
    server_failure = std::move(message);
    server_ready = true;
  };
  if (!host::sockets_start()) return fail("could not initialize winsock.");
  host::socket_t listener = host::NO_SOCKET;
  // A port that cannot be bound leads on to the next one; a missing socket or option would fail on
  // every port, so it ends the search.
  for (unsigned p = FIRST_PORT; p <= LAST_PORT && listener == host::NO_SOCKET; p++) {
    host::listen_error error;
    listener = host::tcp_listen(listen_address.c_str(), uint16_t(p), 5, &error);
    if (error == host::LISTEN_NO_SOCKET || error == host::LISTEN_NO_OPTION) {
      host::sockets_stop();
      return fail(error == host::LISTEN_NO_SOCKET ? "could not create socket."
                                                  : "could not set socket option.");
    }
    // Stored before server_ready is set, because open_frontend then prints it.
    if (listener != host::NO_SOCKET) port = uint16_t(p);
  }
  if (listener == host::NO_SOCKET) {
    char message[64];
    std::snprintf(message, sizeof(message), "RFB could not bind any port between %d and %d",
                  FIRST_PORT, LAST_PORT);
    host::sockets_stop();
    return fail(message);
  }
  server_ready = true;
  // An accept that brings no socket comes back here, which is how the thread notices the end of
  // the run.
  while (running) {
    host::socket_t s = host::tcp_accept(listener, 100);
    if (s == host::NO_SOCKET) continue;
    serve_client(s);
    // connection is NO_SOCKET again by now, so the simulation thread cannot send to the closed
    // socket.
    host::close_socket(s);
  }
  host::close_socket(listener);
  port = 0;
  host::sockets_stop();
}

// The handshake of protocol 3.3: both versions, the server's choice of security type, the client's
// shared flag, then ServerInit. The client's version and flag are read to keep the stream in step,
// and their values are not used.
void qz_rfb_gui_c::serve_client(host::socket_t s) {
  client_seen = true;
  host::set_no_delay(s);
  host::set_send_timeout(s, SEND_TIMEOUT_MS);
  socket_source in(s, running);
  char version[13];
  std::snprintf(version, sizeof(version), "RFB %03d.%03d\n", 3, 3);
  uint8_t reply[12];
  uint8_t security[4];
  // In 3.3 the server alone names the type, as a 32-bit number; 1 means no authentication.
  put32(security, 1);
  if (!host::send_all(s, version, 12) || in.read_exact(reply, 12) != 1 ||
      !host::send_all(s, security, 4) || in.read_exact(reply, 1) != 1)
    return;
  {
    // The size and the connection go together: a resize either comes
    // before the ServerInit or is sent to this viewer.
    std::lock_guard<host::mutex> guard(send_lock);
    // 24 fixed bytes and the 9 characters of the name.
    uint8_t init[33] = {};
    put16(init, shared_frame_w);
    put16(init + 2, shared_frame_h);
    init[4] = 8;   // bits per pixel
    init[5] = 8;   // depth
    init[6] = 1;   // big endian
    init[7] = 1;   // true colour
    // The largest red, green and blue values, 7, 7 and 3, with shifts 0, 3 and 6 fill the 8 bits
    // of a pixel. set_palette_entry must pack its colours the same way.
    put16(init + 8, 7);
    put16(init + 10, 7);
    put16(init + 12, 3);
    init[14] = 0;  // red shift
    init[15] = 3;
    init[16] = 6;
    put32(init + 20, 9);
    std::memcpy(init + 24, "Tamvu-RFB", 9);
    if (!host::send_all(s, init, sizeof(init))) return;
    // From here on send_update reaches this viewer; before ServerInit an update would break the
    // handshake.
    connection = s;
  }
  // Runs without send_lock, so updates go out while this thread waits for input.
  serve_messages(in);
  std::lock_guard<host::mutex> guard(send_lock);
  connection = host::NO_SOCKET;
}

// Returns when the connection ends, the run ends or a message type is unknown. A message's length
// follows from its type, so after an unknown one the start of the next cannot be found.
void qz_rfb_gui_c::serve_messages(rfb_byte_source& in) {
  uint8_t m[20];
  for (;;) {
    if (in.read_exact(m, 1) != 1) return;
    switch (m[0]) {
      case 0:  // SetPixelFormat: the server keeps its own format
        if (in.read_exact(m + 1, 19) != 1) return;
        break;
      case 1:  // FixColourMapEntries
        // Each colour entry takes 6 bytes: 256 entries mean 1536 bytes to skip.
        if (in.read_exact(m + 1, 5) != 1 || skip(in, uint64_t(get16(m + 4)) * 6) != 1) return;
        break;
      case 2: {  // SetEncodings
        if (in.read_exact(m + 1, 3) != 1) return;
        unsigned count = get16(m + 2);
        encodings.clear();
        // The whole list is read even past MAX_ENCODINGS, as the next message starts after it. The
        // desktop-size entry is noticed at any place in the list.
        for (unsigned i = 0; i < count; i++) {
          if (in.read_exact(m + 4, 4) != 1) return;
          int32_t encoding = int32_t(get32(m + 4));
          if (encoding == ENCODING_DESKTOP_SIZE) desktop_resize_ok = true;
          if (encodings.size() < MAX_ENCODINGS) encodings.push_back(encoding);
        }
        break;
      }
      case 3:  // FramebufferUpdateRequest: only a full one asks for anything
        if (in.read_exact(m + 1, 9) != 1) return;
        // Just a flag: the frame belongs to the simulation thread, which answers in poll_events.
        if (!m[1]) full_update = true;
        break;
      case 4:  // KeyEvent
        if (in.read_exact(m + 1, 7) != 1) return;
        client_key(get32(m + 4), m[1] != 0);
        break;
      case 5:  // PointerEvent
        if (in.read_exact(m + 1, 5) != 1) return;
        client_pointer(m[1], uint16_t(get16(m + 2)), uint16_t(get16(m + 4)));
        break;
      case 6:  // ClientCutText: read and dropped, never held whole
        if (in.read_exact(m + 1, 7) != 1 || skip(in, get32(m + 4)) != 1) return;
        break;
      default:
        return;
    }
  }
}

// Runs on the server thread. A press that completes the capture combination is counted and not
// passed to the guest; other keys are queued as keysyms and translated later by key_event.
void qz_rfb_gui_c::client_key(uint32_t keysym, bool down) {
  uint32_t bit = 0;
  switch (keysym) {
    case XK_CONTROL_L:
    case XK_CONTROL_R: bit = TOGGLE_CTRL; break;
    case XK_ALT_L: bit = TOGGLE_ALT; break;
    case XK_F10: bit = TOGGLE_F10; break;
    case XK_F12: bit = TOGGLE_F12; break;
    default: break;
  }
  if (bit && down && check_toggle_combo(bit)) {
    std::lock_guard<host::mutex> guard(queue_lock);
    // Counted rather than carried out, so that flip_mouse_capture runs on the simulation thread.
    capture_toggles++;
    return;
  }
  // The bit is cleared, and the release still goes on to the guest.
  if (bit && !down) toggle_keys &= ~bit;
  queue_event({INPUT_KEY, keysym, down, 0});
}

void qz_rfb_gui_c::client_pointer(uint8_t mask, uint16_t x, uint16_t y) {
  if (mask & 2) {
    if (check_toggle_combo(TOGGLE_MBUTTON)) {
      std::lock_guard<host::mutex> guard(queue_lock);
      capture_toggles++;
      return;
    }
  } else {
    toggle_keys &= ~uint32_t(TOGGLE_MBUTTON);
  }
  // RFB orders the buttons left, middle, right; the mouse code takes left, right, middle. Mask 4
  // (right) becomes 2 and mask 2 (middle) becomes 4. Higher bits, such as the wheel's, are
  // dropped.
  uint32_t buttons = (mask & 1) | ((mask >> 2) & 1) << 1 | ((mask >> 1) & 1) << 2;
  queue_event({INPUT_POINTER, buttons, x, y});
}

void qz_rfb_gui_c::queue_event(const input_event& e) {
  std::lock_guard<host::mutex> guard(queue_lock);
  // When the queue is full the new event is lost, which bounds the memory a busy client can take.
  if (queue.size() < QUEUE_SIZE) queue.push_back(e);
}

// ------------------------------------------------------- simulation thread

void qz_rfb_gui_c::poll_events() {
  if (frame.empty()) return;
  std::vector<input_event> events;
  unsigned toggles;
  {
    std::lock_guard<host::mutex> guard(queue_lock);
    // Swapping keeps the lock short; the handlers below run without it while the server thread
    // goes on queueing.
    events.swap(queue);
    toggles = capture_toggles;
    capture_toggles = 0;
  }
  for (unsigned i = 0; i < toggles; i++) flip_mouse_capture();
  for (const input_event& e : events) {
    if (e.kind == INPUT_KEY)
      key_event(e.a, e.b != 0);
    else
      pointer_event(e.a, e.b, e.c);
  }
  report_speed();
  // Reads and clears in one step, so a request that arrives after this is kept for the next poll.
  if (full_update.exchange(false)) mark_dirty(0, 0, frame_w, frame_h);
  // An empty rectangle has x1 equal to x0. With no viewer connected the changes are dropped here;
  // a new viewer gets them with its full request.
  if (dirty.x1 > dirty.x0) {
    send_update(dirty.x0, dirty.y0, dirty.x1 - dirty.x0, dirty.y1 - dirty.y0, ENCODING_RAW);
    dirty = {0, 0, 0, 0};
  }
}

// Translates a keysym through the loaded keymap or the built-in table; a key without a translation
// stays -1 and is ignored.
void qz_rfb_gui_c::key_event(uint32_t keysym, bool down) {
  int key = -1;
  qz_param_bool_c* mapping = sim_interface->lookup_param_bool("keyboard_mouse.keyboard.use_mapping");
  if (mapping && mapping->get()) {
    if (const keymap_entry_t* e = find_keymap_by_host(int32_t(keysym))) key = e->key;
  } else {
    key = keysym_to_key(keysym);
  }
  if (key < 0 || !is_key_code(uint32_t(key))) return;
  // Releasing A, code 20, passes 0x80000014.
  device_hub.dev_keyboard->gen_scancode(uint32_t(key) | (down ? 0 : KEY_RELEASE_BIT));
}

// Positions from the client are kept inside the frame. A header button runs
// when the left button goes down over it, not again while it stays down.
void qz_rfb_gui_c::pointer_event(uint32_t buttons, unsigned x, unsigned y) {
  // The test for 0 keeps an empty frame from wrapping 0 - 1 round. In a frame 720 wide, x = 900
  // becomes 719.
  x = std::min(x, frame_w ? frame_w - 1 : 0);
  y = std::min(y, frame_h ? frame_h - 1 : 0);
  uint32_t before = last_buttons;
  last_buttons = buttons;
  // The first event sets the starting point and moves nothing, as there is no earlier position to
  // measure from.
  if (!pointer_seen) {
    pointer_seen = true;
    last_x = x;
    last_y = y;
    return;
  }
  if (y < bar_height) {
    // Events over the bar return before last_x and last_y change, so the next motion is measured
    // from the last point below the bar.
    if (buttons != 1 || (before & 1)) return;
    for (const header_button& b : bar_buttons) {
      unsigned left = button_x(b);
      if (x >= left && x < left + bar_pictures[b.picture].width) {
        (this->*b.handler)();
        return;
      }
    }
    return;
  }
  // Screen rows count downwards and mouse motion upwards: going from y 100 to y 90 gives dy = 10.
  int dx = int(x) - int(last_x), dy = int(last_y) - int(y);
  last_x = x;
  last_y = y;
  if (!device_hub.mouse_enabled) return;
  // A USB mouse, when one is attached to its hook, takes the motion in place of the other mouse.
  const mouse_hook_t& hook =
      device_hub.usb_mouse_hook.device ? device_hub.usb_mouse_hook : device_hub.mouse_hook;
  if (hook.device && hook.motion) hook.motion(hook.device, dx, dy, 0, buttons);
}

// The speed of the last second goes to the status line, measured in host
// time as the window front-end's speed timer does.
void qz_rfb_gui_c::report_speed() {
  uint32_t now = host::tick_count_ms();
  uint64_t ticks = pc_system.now_ticks();
  // 0 marks a measurement not yet begun, so a clock reading of 0 is stored as 1.
  if (speed_ms == 0) {
    speed_ms = now ? now : 1;
    speed_ticks = ticks;
    return;
  }
  // Unsigned subtraction stays right when the 32-bit clock wraps round.
  uint32_t elapsed = now - speed_ms;
  if (elapsed < 1000) return;
  // Scaled by the real interval: 50,000,000 ticks in 1250 ms show as 40,000,000. Larger results
  // stop at the 32-bit maximum.
  show_speed(uint32_t(std::min<uint64_t>((ticks - speed_ticks) * 1000 / elapsed, 0xFFFFFFFFu)));
  speed_ms = now ? now : 1;
  speed_ticks = ticks;
}

// Sends one rectangle, in frame coordinates. For the desktop-size encoding w and h are the new
// size, and no pixels follow.
void qz_rfb_gui_c::send_update(unsigned x, unsigned y, unsigned w, unsigned h, int32_t encoding) {
  std::lock_guard<host::mutex> guard(send_lock);
  if (connection == host::NO_SOCKET) return;
  if (encoding == ENCODING_RAW) {
    // Clipping x and y first keeps the subtractions from wrapping, and the copy below inside the
    // frame.
    x = std::min(x, frame_w);
    y = std::min(y, frame_h);
    w = std::min(w, frame_w - x);
    h = std::min(h, frame_h - y);
  }
  size_t pixels = encoding == ENCODING_RAW ? size_t(w) * h : 0;
  // 4 bytes of message header and 12 of rectangle header come before the pixels.
  send_buffer.resize(16 + pixels);
  uint8_t* p = send_buffer.data();
  p[0] = 0;  // FramebufferUpdate
  p[1] = 0;
  put16(p + 2, 1);
  put16(p + 4, x);
  put16(p + 6, y);
  put16(p + 8, w);
  put16(p + 10, h);
  put32(p + 12, uint32_t(encoding));
  for (unsigned row = 0; row < h && pixels; row++)
    std::memcpy(p + 16 + size_t(row) * w, &frame[size_t(y + row) * frame_w + x], w);
  // A viewer that cannot take the update is dropped; the server thread then
  // sees its connection end.
  if (!host::send_all(connection, p, send_buffer.size())) {
    host::shutdown_socket(connection);
    connection = host::NO_SOCKET;
  }
}

// ----------------------------------------------------------------- drawing

void qz_rfb_gui_c::resize_frame(unsigned width, unsigned height) {
  frame_w = width;
  frame_h = bar_height + height + STATUS_LINE_HEIGHT;
  frame.assign(size_t(frame_w) * frame_h, 0);
  shared_frame_w = frame_w;
  shared_frame_h = frame_h;
  dirty = {0, 0, 0, 0};
}

void qz_rfb_gui_c::mark_dirty(unsigned x, unsigned y, unsigned w, unsigned h) {
  // Changes grow into one enclosing box: (0,0)-(8,16) and (100,50)-(108,66) become (0,0)-(108,66),
  // which is sent whole.
  unsigned x1 = std::min(x + w, frame_w), y1 = std::min(y + h, frame_h);
  if (x >= x1 || y >= y1) return;
  if (dirty.x1 <= dirty.x0) {
    dirty = {x, y, x1, y1};
    return;
  }
  dirty = {std::min(dirty.x0, x), std::min(dirty.y0, y), std::max(dirty.x1, x1),
           std::max(dirty.y1, y1)};
}

// Every write into the frame is clipped to it: a narrow guest screen makes
// a frame narrower than the status line.
void qz_rfb_gui_c::fill(unsigned x, unsigned y, unsigned w, unsigned h, uint8_t colour) {
  // Does not touch dirty, and neither does put_pixels.
  if (x >= frame_w || y >= frame_h) return;
  w = std::min(w, frame_w - x);
  h = std::min(h, frame_h - y);
  for (unsigned row = 0; row < h; row++)
    std::memset(&frame[size_t(y + row) * frame_w + x], colour, w);
}

void qz_rfb_gui_c::put_pixels(const uint8_t* colours, unsigned x, unsigned y, unsigned w,
                              unsigned h) {
  if (x >= frame_w || y >= frame_h) return;
  // The source keeps its row length w when the copy is cut to cw, so later rows still start at the
  // right place.
  unsigned cw = std::min(w, frame_w - x), ch = std::min(h, frame_h - y);
  for (unsigned row = 0; row < ch; row++)
    std::memcpy(&frame[size_t(y + row) * frame_w + x], colours + size_t(row) * w, cw);
}

// Two steps: nibble to DAC index, then DAC index to pixel. Callers may pass a whole attribute, as
// the mask keeps its low nibble.
uint8_t qz_rfb_gui_c::text_colour(unsigned nibble) const {
  return colour_map[TEXT_COLOURS[nibble & 0x0F]];
}

void qz_rfb_gui_c::draw_mono_bitmap(uint8_t attribute, const uint8_t* bits, unsigned x,
                                    unsigned y, unsigned w, unsigned h, bool send) {
  uint8_t fg = text_colour(attribute), bg = text_colour(attribute >> 4);
  std::vector<uint8_t> pixels(size_t(w) * h);
  // Bit 0 is the leftmost pixel, and rows follow each other without padding. Font glyphs run the
  // other way, from bit 7.
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (bits[i / 8] >> (i % 8)) & 1 ? fg : bg;
  put_pixels(pixels.data(), x, y, w, h);
  if (send) send_update(x, y, w, h, ENCODING_RAW);
}

void qz_rfb_gui_c::draw_char(uint8_t attribute, unsigned width, unsigned x, unsigned y,
                             unsigned height, unsigned first_row, const uint8_t* glyph,
                             bool line_graphics) {
  uint8_t fg = text_colour(attribute), bg = text_colour(attribute >> 4);
  uint8_t pixels[9 * 32];
  // The limits match the 9 x 32 pixel buffer and the glyph's rows: first_row 30 with height 16
  // draws 2 rows.
  width = std::min(width, 9u);
  height = std::min(height, 32u - std::min(first_row, 32u));
  for (unsigned row = 0; row < height; row++) {
    uint8_t bits = glyph[first_row + row];
    for (unsigned col = 0; col < width; col++) {
      // A glyph has 8 columns. The ninth repeats the eighth for line graphics, so that horizontal
      // lines join up, and is background otherwise.
      bool on = col < 8 ? (bits & (0x80 >> col)) != 0 : line_graphics && (bits & 1);
      pixels[row * width + col] = on ? fg : bg;
    }
  }
  put_pixels(pixels, x, y, width, height);
  mark_dirty(x, y, width, height);
}

// A null argument gets a new structure, which the caller then holds, or null when memory runs out.
// The masks 0x07, 0x38 and 0xC0 are the red, green and blue bits of set_palette_entry.
tile_format_t* qz_rfb_gui_c::describe_tile_format(tile_format_t* info) {
  if (!info) info = new (std::nothrow) tile_format_t{};
  if (!info) return nullptr;
  *info = {8, uint16_t(frame_w), 3, 6, 8, 0, 1, 0x07, 0x38, 0xC0};
  return info;
}

// Returns a place inside the frame, whose rows are frame_w apart; the pointer is valid until the
// next resize_frame. Edge tiles are cut: with draw_w 720 and tile_w 16, x = 712 gives width 8.
// Outside the guest area both sizes are 0.
uint8_t* qz_rfb_gui_c::locate_tile(unsigned x, unsigned y, unsigned* width, unsigned* height) {
  *width = x >= draw_w ? 0 : std::min(tile_w, draw_w - x);
  *height = y >= draw_h ? 0 : std::min(tile_h, draw_h - y);
  if (*width == 0 || *height == 0 || frame.empty()) {
    *width = *height = 0;
    return frame.data();
  }
  return &frame[size_t(y + bar_height) * frame_w + x];
}

// Makes pixels written through locate_tile go out with the next poll. Guest rows start below the
// header bar.
void qz_rfb_gui_c::commit_region(unsigned x, unsigned y, unsigned width, unsigned height) {
  mark_dirty(x, y + bar_height, width, height);
}

// Colours are looked up while drawing, so a later palette change does not alter pixels already in
// the frame.
void qz_rfb_gui_c::draw_tile(const uint8_t* tile, unsigned x, unsigned y) {
  if (x >= draw_w || y >= draw_h) return;
  unsigned top = y + bar_height;
  if (x >= frame_w || top >= frame_h) return;
  unsigned w = std::min({tile_w, draw_w - x, frame_w - x});
  unsigned h = std::min({tile_h, draw_h - y, frame_h - top});
  // Straight into the frame: this runs for every changed tile of a
  // graphics screen.
  for (unsigned row = 0; row < h; row++) {
    uint8_t* out = &frame[size_t(top + row) * frame_w + x];
    // Rows of the tile are tile_w apart even when fewer pixels are copied.
    const uint8_t* in = tile + size_t(row) * tile_w;
    for (unsigned col = 0; col < w; col++) out[col] = colour_map[in[col]];
  }
  mark_dirty(x, top, w, h);
}

void qz_rfb_gui_c::blank_display() { fill(0, bar_height, frame_w, draw_h, 0); }

int qz_rfb_gui_c::set_palette_entry(unsigned index, uint8_t red, uint8_t green, uint8_t blue) {
  if (index > 255) return 0;
  // Each colour is rounded to its few bits: red 255, green 128 and blue 0 give 7, 4 and 0, packed
  // as 0x27.
  colour_map[index] = uint8_t(((blue * 3 + 127) / 255) << 6 | ((green * 7 + 127) / 255) << 3 |
                              (red * 7 + 127) / 255);
  return 1;
}

void qz_rfb_gui_c::draw_text_screen(const uint8_t* old_text, const uint8_t* new_text,
                                    unsigned cursor_x, unsigned cursor_y, text_mode_info_t info) {
  if (frame.empty() || font_height == 0 || font_width == 0) return;
  bool blink_mode = info.blink_flags & TEXT_BLINK_MODE;
  // New glyphs or a changed blink phase alter cells whose text is the same, so the comparison
  // below is passed over.
  bool forced = glyphs_dirty || (blink_mode && (info.blink_flags & TEXT_BLINK_TOGGLE));
  glyphs_dirty = false;
  // A cell takes two bytes, character and attribute, so 80 columns make 160 bytes a line.
  unsigned line_offset = info.line_offset ? info.line_offset : text_columns * 2;
  // When the guest area is cut, just the cells that fit whole are drawn.
  unsigned rows = std::min(text_rows, draw_h / font_height);
  unsigned columns = std::min(text_columns, draw_w / font_width);
  unsigned fh = std::min(font_height, 32u);
  bool cursor_visible = info.cs_start <= info.cs_end && info.cs_start < fh && cursor_x < columns &&
                        cursor_y < rows;
  for (unsigned row = 0; row < rows; row++) {
    for (unsigned col = 0; col < columns; col++) {
      size_t at = size_t(row) * line_offset + col * 2;
      // The cell the cursor left is redrawn to erase it, and the one it stands on to show it, even
      // if their text is unchanged.
      bool under_cursor = (row == cursor_prev_y && col == cursor_prev_x) ||
                          (cursor_visible && row == cursor_y && col == cursor_x);
      if (!forced && !under_cursor && old_text[at] == new_text[at] &&
          old_text[at + 1] == new_text[at + 1])
        continue;
      uint8_t c = new_text[at];
      uint8_t attribute = shown_text_attribute(new_text[at + 1], info.blink_flags);
      bool graphics = info.line_graphics && c >= 0xC0 && c <= 0xDF;
      unsigned x = col * font_width, y = bar_height + row * font_height;
      draw_char(attribute, font_width, x, y, fh, 0, glyph_table[c], graphics);
      if (cursor_visible && row == cursor_y && col == cursor_x) {
        unsigned last = std::min<unsigned>(info.cs_end, fh - 1);
        uint8_t swapped = uint8_t(attribute << 4 | attribute >> 4);
        draw_char(swapped, font_width, x, y + info.cs_start, last - info.cs_start + 1,
                  info.cs_start, glyph_table[c], graphics);
      }
    }
  }
  cursor_prev_x = cursor_visible ? cursor_x : 0xFFFF;
  cursor_prev_y = cursor_visible ? cursor_y : 0xFFFF;
}

void qz_rfb_gui_c::dimension_update(unsigned width, unsigned height, unsigned fheight,
                                    unsigned fwidth, unsigned bpp) {
  if (bpp > 8) panic("%d bpp graphics mode not supported yet", bpp);
  // A zero font size leaves the text layout alone. Otherwise a 720 x 400 screen with a 9 x 16 font
  // has 80 columns and 25 rows.
  if (fheight != 0 && fwidth != 0) {
    font_height = fheight;
    font_width = fwidth;
    text_columns = width / fwidth;
    text_rows = height / fheight;
  }
  if (width > MAX_MODE_WIDTH || height > MAX_MODE_HEIGHT) {
    panic("dimension_update(): RFB doesn't support graphics mode %dx%d", width, height);
    return;
  }
  // The font may have changed without the size; that is already stored above, and the frame can
  // stay.
  if (width == mode_w && height == mode_h) return;
  guest_width = uint16_t(width);
  guest_height = uint16_t(height);
  if (desktop_resize_ok) {
    mode_w = draw_w = width;
    mode_h = draw_h = height;
    {
      // The viewer learns the size before any pixel of the new frame.
      std::lock_guard<host::mutex> guard(send_lock);
      resize_frame(width, height);
    }
    // Outside the block above because send_update takes send_lock itself.
    send_update(0, 0, frame_w, frame_h, ENCODING_DESKTOP_SIZE);
    // resize_frame cleared everything, the bar and status line included.
    draw_header_bar();
  } else {
    // Blanks and sends the old guest area, so this comes before draw_h changes.
    blank_display();
    send_update(0, bar_height, frame_w, draw_h, ENCODING_RAW);
    mode_w = width;
    mode_h = height;
    // The frame keeps its size, and a larger mode shows its top left part: 1024 x 768 is cut to
    // 720 x 480 in the starting frame.
    draw_w = std::min(width, frame_w);
    draw_h = std::min(height, frame_h - bar_height - STATUS_LINE_HEIGHT);
  }
}

// The largest guest screen this viewer can be shown; the answer changes once its encoding list
// offers desktop size.
void qz_rfb_gui_c::query_host_screen(uint16_t* width, uint16_t* height, uint16_t* bpp) {
  *width = desktop_resize_ok ? MAX_MODE_WIDTH : START_FRAME_WIDTH;
  *height = desktop_resize_ok ? MAX_MODE_HEIGHT : START_GUEST_HEIGHT;
  *bpp = 8;
}

// ------------------------------------------------- header bar and status line

unsigned qz_rfb_gui_c::make_header_bitmap(const uint8_t* bits, unsigned width, unsigned height) {
  if (bar_pictures.size() >= MAX_HEADER_BITMAPS) return 0;
  // One bit per pixel, copied: a 32 x 32 picture takes 128 bytes.
  bar_pictures.push_back({std::vector<uint8_t>(bits, bits + width * height / 8), width, height});
  return unsigned(bar_pictures.size() - 1);
}

unsigned qz_rfb_gui_c::add_header_button(unsigned picture, unsigned alignment,
                                         header_handler_t handler) {
  if (bar_buttons.size() >= MAX_HEADER_BUTTONS || picture >= bar_pictures.size()) return 0;
  unsigned offset = 0;
  for (const header_button& b : bar_buttons)
    if (b.alignment == alignment) offset += bar_pictures[b.picture].width;
  // A right offset counts from the frame's right edge to the button's left edge, so it includes
  // the button itself. Two buttons 32 wide get 32 and 64, and start at 688 and 656 in a frame 720
  // wide.
  if (alignment == BUTTON_ALIGN_RIGHT) offset += bar_pictures[picture].width;
  bar_buttons.push_back({picture, offset, alignment, handler});
  return unsigned(bar_buttons.size() - 1);
}

unsigned qz_rfb_gui_c::button_x(const header_button& b) const {
  if (b.alignment != BUTTON_ALIGN_RIGHT) return b.x_offset;
  // A frame too narrow for the button gives frame_w, where put_pixels draws nothing, instead of a
  // wrapped number.
  return frame_w >= b.x_offset ? frame_w - b.x_offset : frame_w;
}

void qz_rfb_gui_c::swap_button_bitmap(unsigned button, unsigned picture) {
  if (button >= bar_buttons.size() || picture >= bar_pictures.size()) return;
  header_button& b = bar_buttons[button];
  if (b.picture == picture) return;
  // The offsets are not worked out again, so the new picture needs the old one's width to keep the
  // buttons in line.
  b.picture = picture;
  const header_bitmap& bm = bar_pictures[picture];
  if (!frame.empty()) draw_mono_bitmap(ATTR_HEADER, bm.bits.data(), button_x(b), 0, bm.width, bm.height, true);
}

void qz_rfb_gui_c::draw_header_bar() {
  if (frame.empty()) return;
  fill(0, 0, frame_w, bar_height, text_colour(ATTR_HEADER >> 4));
  for (const header_button& b : bar_buttons) {
    const header_bitmap& bm = bar_pictures[b.picture];
    draw_mono_bitmap(ATTR_HEADER, bm.bits.data(), button_x(b), 0, bm.width, bm.height, false);
  }
  unsigned top = frame_h - STATUS_LINE_HEIGHT;
  fill(0, top, frame_w, STATUS_LINE_HEIGHT, text_colour(ATTR_HEADER >> 4));
  // One-pixel dividers at the slot borders. Entry 0 is the frame's left edge and needs none.
  for (unsigned i = 1; i <= MAX_STATUS_ITEMS + 1; i++)
    fill(STATUS_POSITIONS[i], top + 1, 1, STATUS_LINE_HEIGHT - 1, text_colour(ATTR_HEADER));
  // Repaints the items from their remembered active state; slot 0 is filled by the next
  // show_speed.
  for (int i = 0; i < status_count; i++)
    draw_status_item(unsigned(i + 1), status_items[i].name, status_active[i + 1], false);
}

void qz_rfb_gui_c::draw_status_item(unsigned slot, const char* text, bool active, bool write) {
  // Remembered even without a frame, so that draw_header_bar can show it later.
  status_active[slot] = active;
  if (frame.empty()) return;
  uint8_t attribute = slot == 0 ? ATTR_HEADER : !active ? ATTR_INACTIVE : write ? ATTR_WRITE : ATTR_ACTIVE;
  unsigned x = STATUS_POSITIONS[slot] + 2, y = frame_h - 17;
  // Leaves the dividers untouched: slot 1, from 170 to 210, is filled from 172 to 208.
  unsigned w = STATUS_POSITIONS[slot + 1] - STATUS_POSITIONS[slot] - 3;
  fill(x, y, w, 16, text_colour(attribute >> 4));
  size_t length = std::strlen(text);
  // Four characters of 8 pixels fit an item's slot of 40; longer names are cut. The speed text in
  // slot 0 is exempt.
  if (slot > 0 && length >= 5) length = 4;
  uint8_t fg = text_colour(attribute), bg = text_colour(attribute >> 4);
  for (size_t i = 0; i < length; i++) {
    const uint8_t* glyph = font8x8_glyph(uint8_t(text[i]));
    uint8_t pixels[64];
    for (unsigned p = 0; p < 64; p++) pixels[p] = (glyph[p / 8] & (0x80 >> (p % 8))) ? fg : bg;
    put_pixels(pixels, STATUS_POSITIONS[slot] + 4 + 8 * unsigned(i), frame_h - 13, 8, 8);
  }
  mark_dirty(x, y, w, 16);
}

void qz_rfb_gui_c::set_status_item(int index, int active, int write) {
  // -1 sets all items at once; other numbers outside the list are ignored. Item n lies in slot n +
  // 1, after the speed.
  if (index == -1) {
    for (int i = 0; i < status_count; i++)
      draw_status_item(unsigned(i + 1), status_items[i].name, active, write);
  } else if (index >= 0 && index < status_count) {
    draw_status_item(unsigned(index + 1), status_items[index].name, active, write);
  }
}

void qz_rfb_gui_c::show_speed(uint32_t ips) {
  char text[24];
  // The fixed width keeps the digits in place: up to nine digits make 14 characters, or 112 pixels
  // of the slot's 170.
  std::snprintf(text, sizeof(text), "IPS: %9u", ips);
  draw_status_item(0, text, true, false);
}
