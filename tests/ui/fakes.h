// Fakes for the front-end tests: a display adapter with a text screen, a
// keyboard that records its keys, drives with media, and a front-end that
// records what the base asks of it. The fixture points the device hub at
// them and back at the stubs afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/gui.h"
#include "ui/keymap.h"

class fake_adapter : public qz_vga_stub_c {
 public:
  // A text screen of rows x columns cells, or a graphics mode when rows is 0.
  void set_text(unsigned r, unsigned c, const std::string& chars) {
    rows = r;
    columns = c;
    cells.assign(size_t(r) * c * 2, 0);
    for (size_t i = 0; i < chars.size() && i < size_t(r) * c; i++) {
      cells[i * 2] = uint8_t(chars[i]);
      cells[i * 2 + 1] = 0x07;
    }
  }
  void get_text_snapshot(uint8_t** text, unsigned* r, unsigned* c) override {
    *r = rows;
    *c = rows ? columns : 0;
    if (rows) *text = cells.data();
  }
  void reset(unsigned type) override { resets.push_back(type); }
  void trigger_timer(void*) override {}
  std::vector<uint8_t> cells;
  unsigned rows = 0, columns = 0;
  std::vector<unsigned> resets;
};

class fake_keyboard : public qz_keyb_stub_c {
 public:
  void gen_scancode(uint32_t key) override { keys.push_back(key); }
  void paste_bytes(std::unique_ptr<uint8_t[]> bytes, uint32_t length) override {
    pasted.assign(reinterpret_cast<char*>(bytes.get()), length);
  }
  std::vector<uint32_t> keys;
  std::string pasted;
};

class fake_floppy : public qz_floppy_stub_c {
 public:
  unsigned get_media_status(unsigned drive) override { return media[drive & 1]; }
  unsigned set_media_status(unsigned drive, unsigned status) override {
    return media[drive & 1] = status;
  }
  unsigned media[2] = {0, 0};
};

class fake_hard_drive : public qz_hard_drive_stub_c {
 public:
  void init() override {}
  void reset(unsigned) override {}
  uint32_t get_first_cd_handle() override { return 3; }
  unsigned get_cd_media_status(uint32_t handle) override { return handle == 3 ? media : 0; }
  unsigned set_cd_media_status(uint32_t, unsigned status) override { return media = status; }
  unsigned media = 0;
};

// Points the hub at the fakes, and the simulator interface's questions at a
// recorder, for one test.
class fake_machine {
 public:
  fake_machine() {
    reset_option_tree_for_test();
    pc_system.start(1000000);
    device_hub.dev_vga = &adapter;
    device_hub.dev_keyboard = &keyboard;
    device_hub.dev_floppy = &floppy;
    device_hub.dev_hard_drive = &hard_drive;
    sim_interface->get_notify_callback(&saved_callback, &saved_data);
    sim_interface->set_notify_callback(answer_questions, this);
    keymap_table.clear();
  }
  ~fake_machine() {
    device_hub.use_stubs();
    sim_interface->set_notify_callback(saved_callback, saved_data);
    keymap_table.clear();
    pc_system.set_timer_count(2);
  }

  // Parameters asked, by path; each question gets retcode answer, and a
  // string parameter takes string_answer when it is not empty.
  std::vector<std::string> asked;
  int answer = 1;
  std::string string_answer;

  fake_adapter adapter;
  fake_keyboard keyboard;
  fake_floppy floppy;
  fake_hard_drive hard_drive;

 private:
  static ci_event_t* answer_questions(void* data, ci_event_t* event) {
    auto* self = static_cast<fake_machine*>(data);
    if (event->type != CI_EVT_ASK_PARAM) return event;
    std::string path = event->param->get_path();
    self->asked.push_back(path.empty() ? event->param->get_name() : path);
    if (!self->string_answer.empty() && event->param->get_type() == PT_STRING)
      static_cast<qz_param_string_c*>(event->param)->set(self->string_answer.c_str());
    event->retcode = self->answer;
    return event;
  }
  ci_notify_callback_t saved_callback = nullptr;
  void* saved_data = nullptr;
};

// A front-end that records what the base asks of it.
class recording_gui : public qz_gui_c {
 public:
  struct button {
    unsigned picture, alignment;
    header_handler_t handler;
    std::string tip;
  };
  struct tile {
    unsigned x, y;
    std::vector<uint8_t> pixels;
  };

  void open_frontend(int argc, char**, unsigned tw, unsigned th, unsigned bar) override {
    opened_with = {unsigned(argc), tw, th, bar};
  }
  void draw_text_screen(const uint8_t*, const uint8_t*, unsigned, unsigned,
                        text_mode_info_t) override {}
  void draw_tile(const uint8_t* pixels, unsigned x, unsigned y) override {
    tiles.push_back({x, y, std::vector<uint8_t>(pixels, pixels + VGA_TILE_WIDTH * VGA_TILE_HEIGHT * 4)});
  }
  void poll_events() override {}
  void flush_display() override {}
  void blank_display() override {}
  int set_palette_entry(unsigned, uint8_t, uint8_t, uint8_t) override { return 0; }
  void dimension_update(unsigned, unsigned, unsigned, unsigned, unsigned) override {}
  unsigned make_header_bitmap(const uint8_t* bits, unsigned w, unsigned h) override {
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 32u);
    bitmaps.push_back(bits);
    return unsigned(bitmaps.size());  // ids from 1, so 0 means none
  }
  unsigned add_header_button(unsigned picture, unsigned alignment, header_handler_t h) override {
    buttons.push_back({picture, alignment, h, ""});
    return unsigned(buttons.size() - 1);
  }
  void swap_button_bitmap(unsigned id, unsigned picture) override {
    if (id < buttons.size()) buttons[id].picture = picture;
  }
  void draw_header_bar() override { header_draws++; }
  int read_clipboard_text(std::unique_ptr<uint8_t[]>* bytes, uint32_t* length) override {
    if (clipboard.empty()) return 0;
    bytes->reset(new uint8_t[clipboard.size()]);
    std::memcpy(bytes->get(), clipboard.data(), clipboard.size());
    *length = uint32_t(clipboard.size());
    return 1;
  }
  int write_clipboard_text(const char* text, uint32_t length) override {
    if (!clipboard_works) return 0;
    clipboard.assign(text, length);
    return 1;
  }
  void mouse_capture_changed(bool enabled) override { capture_changes.push_back(enabled); }
  void set_button_tip(unsigned id, const char* tip) override {
    if (id < buttons.size()) buttons[id].tip = tip;
  }
  void exit() override {}

  // The button whose tip is the given text.
  const button* button_with_tip(const std::string& tip) const {
    for (const button& b : buttons)
      if (b.tip == tip) return &b;
    return nullptr;
  }
  void press(const std::string& tip) {
    const button* b = button_with_tip(tip);
    ASSERT_NE(b, nullptr) << tip;
    (this->*(b->handler))();
  }

  std::vector<unsigned> opened_with;
  std::vector<const uint8_t*> bitmaps;
  std::vector<button> buttons;
  std::vector<tile> tiles;
  std::vector<bool> capture_changes;
  int header_draws = 0;
  std::string clipboard;
  bool clipboard_works = true;
};

// Runs the test body in a scratch directory of its own (the snapshot files
// live in the working directory).
class scratch_cwd {
 public:
  scratch_cwd() : saved(std::filesystem::current_path()) {
    std::filesystem::current_path(dir.path());
  }
  ~scratch_cwd() { std::filesystem::current_path(saved); }
  std::string file(const std::string& name) const { return dir.file(name); }

 private:
  temp_dir dir;
  std::filesystem::path saved;
};
