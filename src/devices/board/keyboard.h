// The 8042 keyboard controller at ports 0x60 and 0x64 with the keyboard
// behind it (scancode sets 1-3 and the controller's set-2-to-set-1
// translation), the PS/2 mouse on its auxiliary port, the paste of host
// text as key strokes, and the A20 gate and processor reset lines. Bytes
// reach the output buffer, and interrupts go out, only on the ticks of the
// controller's timer.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/devmodel.h"

class qz_param_c;

enum { MOUSE_MODE_RESET = 10, MOUSE_MODE_STREAM = 11, MOUSE_MODE_REMOTE = 12, MOUSE_MODE_WRAP = 13 };

class qz_keyb_c : public qz_keyb_stub_c {
 public:
  static constexpr unsigned KBD_BUFFER_SIZE = 16;
  static constexpr unsigned MOUSE_BUFFER_SIZE = 48;
  static constexpr unsigned CONTROLLER_Q_SIZE = 5;
  enum { SOURCE_KEYBOARD = 0, SOURCE_AUX = 1 };

  qz_keyb_c();
  ~qz_keyb_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  void gen_scancode(uint32_t key) override;
  void paste_bytes(std::unique_ptr<uint8_t[]> bytes, uint32_t length) override;

  static uint32_t read(void* owner, uint32_t port, unsigned len);
  static void write(void* owner, uint32_t port, uint32_t value, unsigned len);
  static int64_t kbd_param_handler(qz_param_c* param, int set, int64_t value);
  // The hub's mouse hook for a PS/2 mouse.
  static void mouse_event(void* owner, int dx, int dy, int dz, unsigned buttons);
  static void mouse_enabled_changed(void* owner, bool enabled);

  struct {
    bool tim, auxb, c_d, sysf, inpb, outb;
    bool kbd_clock_enabled, aux_clock_enabled, allow_irq1, allow_irq12;
    uint8_t kbd_output_buffer, aux_output_buffer, last_comm, expecting_port60h;
    uint8_t expecting_mouse_parameter, last_mouse_command;
    uint32_t timer_pending;
    bool irq1_requested, irq12_requested, scancodes_translate, expecting_scancodes_set;
    uint8_t current_scancodes_set;  // 0-2 for sets 1-3
    bool bat_in_progress;
  } s;

  struct {
    uint8_t type;  // keyboard_mouse.mouse.type
    uint8_t sample_rate, resolution_cpmm, scaling, mode, saved_mode;
    bool enable;
    uint8_t button_status;
    int16_t delayed_dx, delayed_dy, delayed_dz;
    uint8_t im_request;
    bool im_mode;
  } mouse;

  struct {
    uint32_t num_elements;
    uint8_t buffer[KBD_BUFFER_SIZE];
    uint32_t head;
    bool expecting_typematic, expecting_led_write;
    uint8_t delay, repeat_rate, led_status;
    bool scanning_enabled;
  } kbd_internal_buffer;

  struct {
    uint32_t num_elements;
    uint8_t buffer[MOUSE_BUFFER_SIZE];
    uint32_t head;
  } mouse_internal_buffer;

  // Bytes the controller could not deliver yet; bit i of controller_Qsource
  // is the source of byte i (1 the auxiliary device).
  uint8_t controller_Q[CONTROLLER_Q_SIZE];
  uint32_t controller_Qsize;
  uint32_t controller_Qsource;

 private:
  uint8_t command_byte() const;
  void controller_enq(uint8_t byte, unsigned source);
  void deliver(uint8_t byte, unsigned source);
  void deliver_queued();
  void kbd_enqueue(uint8_t byte);
  void kbd_enqueue_imm(uint8_t byte);
  void enable_kbd_clock();
  void enable_aux_clock();
  void start_transfer();
  uint8_t read_data();
  uint8_t read_status();
  void write_command(uint8_t command);
  void write_data(uint8_t value);
  void write_parameter(uint8_t value);
  void processor_reset();
  void keyboard_command(uint8_t byte);
  void reset_kbd_internals();
  unsigned keyboard_periodic();
  void set_leds(uint8_t leds);
  void service_paste();

  void mouse_command(uint8_t byte);
  void mouse_parameter(uint8_t byte);
  bool ps2_type() const;
  void mouse_answer(uint8_t byte) { controller_enq(byte, SOURCE_AUX); }
  void mouse_refuse();
  uint8_t mouse_status_byte();
  uint8_t mouse_resolution_code();
  void mouse_motion(int dx, int dy, int dz, unsigned buttons);
  void send_mouse_packet(bool force);
  void mouse_enqueue_packet(const uint8_t* packet, unsigned length);
  void mouse_enqueue(uint8_t byte);
  void mouse_periodic();

  static void kbd_timer_handler(void* owner);

  int timer_handle;
  bool first_self_test_done;
  int status_items[3];  // NUM, CAPS, SCRL; -1 without an item

  std::unique_ptr<uint8_t[]> paste_buffer;
  uint32_t paste_length, paste_position, paste_delay_ticks, paste_pace_count;
  bool paste_service_running, stop_paste;
};

extern qz_keyb_c* the_keyboard;
