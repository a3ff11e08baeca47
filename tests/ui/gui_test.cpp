// The base of the display front-ends: start-up of the header bar, the tile
// operations, the capture toggle, the header buttons, the text snapshot and
// its automatic check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes.h"
#include "framework/startup.h"
#include "ui/header_pictures.h"
#include "ui/keys.h"
#include "ui/nogui.h"

namespace {

// The machine is declared before the front-end, so the device hub points at the fakes before the
// front-end is built and until it is gone. Each test calls start() itself, because options and
// media that start-up reads have to be set before it.
class GuiTest : public testing::Test {
 protected:
  // Starts the front-end as the display adapter does.
  void start() {
    char arg0[] = "tamvu";
    char* argv[] = {arg0, nullptr};
    gui.init_display(1, argv, 16, 24);
  }
  fake_machine machine;
  recording_gui gui;
};

TEST_F(GuiTest, InitDisplayBuildsTheHeaderBar) {
  machine.floppy.media[0] = 1;
  set_option("keyboard_mouse.mouse.enabled", 1);
  start();
  // The recorder keeps the argument count, the tile width and height, and the height of the header
  // bar, in that order.
  EXPECT_EQ(gui.opened_with, (std::vector<unsigned>{1, 16, 24, 32}));
  ASSERT_EQ(gui.bitmaps.size(), size_t(N_HEADER_PICTURES));
  // This compares addresses, not pixels: the pictures have to be registered in the order of their
  // indexes, because the button checks below derive each id from its index.
  for (unsigned p = 0; p < N_HEADER_PICTURES; p++) EXPECT_EQ(gui.bitmaps[p], header_picture(p)) << p;

  struct expected_button {
    unsigned picture;  // index of the picture, from 0
    unsigned alignment;
    const char* tip;
  };
  // The first four pictures follow the state at start-up: floppy A has media and the mouse option
  // is on, while floppy B and the CD-ROM report no media and so show as ejected.
  const expected_button expected[] = {
      {PIC_FLOPPY_A_INSERTED, BUTTON_ALIGN_LEFT, "Change floppy A: media"},
      {PIC_FLOPPY_B_EJECTED, BUTTON_ALIGN_LEFT, "Change floppy B: media"},
      {PIC_CDROM_EJECTED, BUTTON_ALIGN_LEFT, "Change first CDROM media"},
      {PIC_MOUSE_CAPTURED, BUTTON_ALIGN_LEFT, "Enable mouse capture"},
      {PIC_POWER, BUTTON_ALIGN_RIGHT, "Turn power off"},
      {PIC_SAVE_STATE, BUTTON_ALIGN_RIGHT, "Save simulation state"},
      {PIC_RESET, BUTTON_ALIGN_RIGHT, "Reset the system"},
      {PIC_CONFIG, BUTTON_ALIGN_RIGHT, "Runtime config dialog"},
      {PIC_SNAPSHOT, BUTTON_ALIGN_RIGHT, "Save snapshot of the text mode screen"},
      {PIC_PASTE, BUTTON_ALIGN_RIGHT, "Paste clipboard text as emulated keystrokes"},
      {PIC_COPY, BUTTON_ALIGN_RIGHT, "Copy text mode screen to the clipboard"},
      {PIC_USER, BUTTON_ALIGN_RIGHT, "Send keyboard shortcut"},
  };
  ASSERT_EQ(gui.buttons.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    // The recorder hands out bitmap ids from 1, so the picture with index 0 has id 1.
    EXPECT_EQ(gui.buttons[i].picture, expected[i].picture + 1) << expected[i].tip;
    EXPECT_EQ(gui.buttons[i].alignment, expected[i].alignment) << expected[i].tip;
    EXPECT_EQ(gui.buttons[i].tip, expected[i].tip);
  }
  EXPECT_EQ(gui.dialog_caps, 0x28u);
  EXPECT_TRUE(gui.frame_buffer) << "a front-end without its own frame gets the shared one";
  EXPECT_EQ(gui.header_draws, 1);
  EXPECT_EQ(pc_system.get_timer_count(), 2u) << "no snapshot check asked for";
}

TEST_F(GuiTest, ToggleTextFollowsTheMethod) {
  const char* const texts[] = {"CTRL + 3rd button", "CTRL + F10", "CTRL + ALT", "F12"};
  for (int method = 0; method < 4; method++) {
    set_option("keyboard_mouse.mouse.toggle", method);
    start();
    EXPECT_EQ(gui.toggle_method, method);
    EXPECT_STREQ(gui.toggle_text, texts[method]);
    // The recorder only appends. Left in place, the buttons and bitmaps of one round would shift
    // the ids that the next start() gets.
    gui.buttons.clear();
    gui.bitmaps.clear();
  }
}

TEST_F(GuiTest, SnapshotCheckTimerOnlyWhenAskedFor) {
  set_option("misc.text_snapshot_check", 1);
  start();
  // Two timers exist without the check, as the header bar test shows, so the new one is the third
  // and has index 2.
  ASSERT_EQ(pc_system.get_timer_count(), 3u);
  const pc_timer_t& t = pc_system.timer(2);
  EXPECT_STREQ(t.id, "snap_chk");
  EXPECT_EQ(t.period, 1000000u) << "one emulated second at 1 MIPS";
  EXPECT_TRUE(t.continuous);
  EXPECT_TRUE(t.active);
}

TEST_F(GuiTest, StatusItemsStopAtTen) {
  for (int i = 0; i < MAX_STATUS_ITEMS; i++) EXPECT_EQ(gui.add_status_item("DRIVE-A-LONG"), i);
  // The item after the last free place is refused with -1 and must leave the count as it was.
  EXPECT_EQ(gui.add_status_item("MORE"), -1);
  EXPECT_EQ(gui.get_status_count(), 10);
  EXPECT_STREQ(gui.status_items[0].name, "DRIVE-A") << "names keep 7 characters";
}

// A shift is the bit position just above the channel's top bit: at 15 bits per pixel the red mask
// 0x7C00 covers bits 10 to 14, so its shift is 15. The pitch is the 640 pixel width times the
// whole bytes of a pixel, so 15 bits take two bytes and give 1280.
struct TileFormatCase {
  uint8_t bpp;
  uint8_t shifts[3];
  uint32_t masks[3];
  uint16_t pitch;
  bool indexed;
};

TEST_F(GuiTest, DescribeTileFormatForEveryDepth) {
  const TileFormatCase cases[] = {
      {8, {0, 0, 0}, {0, 0, 0}, 640, true},
      {15, {15, 10, 5}, {0x7C00, 0x03E0, 0x001F}, 1280, false},
      {16, {16, 11, 5}, {0xF800, 0x07E0, 0x001F}, 1280, false},
      {24, {24, 16, 8}, {0xFF0000, 0x00FF00, 0x0000FF}, 1920, false},
      {32, {24, 16, 8}, {0xFF0000, 0x00FF00, 0x0000FF}, 2560, false},
  };
  for (const TileFormatCase& c : cases) {
    gui.frame_bpp = c.bpp;
    tile_format_t info{};
    ASSERT_EQ(gui.describe_tile_format(&info), &info);
    EXPECT_EQ(info.bpp, c.bpp);
    EXPECT_EQ(info.pitch, c.pitch) << int(c.bpp);
    EXPECT_EQ(gui.frame_pitch, c.pitch);
    EXPECT_EQ(info.is_indexed, c.indexed) << int(c.bpp);
    EXPECT_EQ(info.is_little_endian, 1);
    EXPECT_EQ(info.red_shift, c.shifts[0]) << int(c.bpp);
    EXPECT_EQ(info.green_shift, c.shifts[1]);
    EXPECT_EQ(info.blue_shift, c.shifts[2]);
    EXPECT_EQ(info.red_mask, c.masks[0]) << int(c.bpp);
    EXPECT_EQ(info.green_mask, c.masks[1]);
    EXPECT_EQ(info.blue_mask, c.masks[2]);
  }
  // Given no structure, the call allocates one that the caller must delete, hence the unique_ptr.
  // The depth is still 32 from the last case.
  std::unique_ptr<tile_format_t> fresh(gui.describe_tile_format(nullptr));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->bpp, 32);
}

struct LocateCase {
  unsigned width, height, bpp, x, y;
  unsigned tile_w, tile_h;
};

TEST_F(GuiTest, LocateTileClipsToTheGuestScreen) {
  start();
  // What is left of the screen limits the 16 x 24 tile: at 630,470 on 640 x 480 there remain 10
  // columns and 10 rows. On the 1600 row screen, row 1584 leaves 16 rows. With 2000 guest rows the
  // limit stays at 1600, so row 1592 leaves 8. A tile that starts outside gets 0 for both sizes.
  const LocateCase cases[] = {
      {640, 480, 8, 0, 0, 16, 24},    {640, 480, 8, 630, 470, 10, 10},
      {640, 480, 8, 640, 0, 0, 0},    {640, 480, 8, 0, 480, 0, 0},
      {2560, 1600, 32, 2544, 1584, 16, 16},
      // A guest size past the shared buffer is cut to what the buffer holds.
      {2560, 2000, 32, 0, 1592, 16, 8}, {2560, 2000, 32, 0, 1600, 0, 0},
  };
  for (const LocateCase& c : cases) {
    gui.guest_width = uint16_t(c.width);
    gui.guest_height = uint16_t(c.height);
    gui.frame_bpp = uint8_t(c.bpp);
    // The starting value 99 is no expected size, so a size that locate_tile failed to write would
    // show up.
    unsigned w = 99, h = 99;
    uint8_t* p = gui.locate_tile(c.x, c.y, &w, &h);
    EXPECT_EQ(w, c.tile_w) << c.x << "," << c.y << " in " << c.width << "x" << c.height;
    EXPECT_EQ(h, c.tile_h) << c.x << "," << c.y << " in " << c.width << "x" << c.height;
    if (w && h) {
      // Rounds 15 bits up to two bytes and leaves the other depths exact: 8 gives 9 / 8 = 1 and 32
      // gives 33 / 8 = 4. At 630,470 with 8 bits the offset is then 470 * 640 + 630 = 301430.
      size_t bytes = (c.bpp + 1) / 8;
      EXPECT_EQ(size_t(p - gui.frame_buffer.get()), c.y * c.width * bytes + c.x * bytes);
      // In the 2560 x 1600 case this is the last byte of the whole frame, at offset 1600 * 10240 -
      // 1.
      p[(h - 1) * c.width * bytes + w * bytes - 1] = 1;  // the tile's last byte is inside
    }
  }
}

struct CommitCase {
  unsigned x, y, width, height;
  std::vector<std::vector<unsigned>> tiles;  // x, y, rows copied
};

// Each pixel holds its row number, so a tile shows how many rows it got.
TEST_F(GuiTest, CommitRegionCopiesAtMostOneTileOfRows) {
  start();
  // Values run from 1 to 200 and never are 0. They repeat only after 200 rows, far more than a
  // tile has, so a row inside a tile cannot be mistaken for another. One byte per pixel and a
  // pitch of 640 are what start() leaves.
  for (unsigned y = 0; y < 480; y++) std::memset(gui.frame_buffer.get() + y * 640, int(y % 200 + 1), 640);
  // The region is widened to whole tiles, and rows are copied from the tile's top to the region's
  // end. For 5,30 with 16 x 10, columns 5 to 20 touch the tiles at 0 and 16, and rows 30 to 39 lie
  // in the tile row at 24, so 40 - 24 = 16 rows are copied. In the third case rows 10 to 33 give a
  // full tile and 34 - 24 = 10 rows of the next.
  const CommitCase cases[] = {
      {5, 30, 16, 10, {{0, 24, 16}, {16, 24, 16}}},
      {0, 0, 16, 24, {{0, 0, 24}}},
      // Unaligned by the adapter: two tile rows, neither past 24 rows.
      {0, 10, 16, 24, {{0, 0, 24}, {0, 24, 10}}},
      {624, 470, 16, 10, {{624, 456, 24}}},
      {640, 0, 16, 24, {}},
  };
  for (const CommitCase& c : cases) {
    gui.tiles.clear();
    gui.commit_region(c.x, c.y, c.width, c.height);
    ASSERT_EQ(gui.tiles.size(), c.tiles.size()) << c.x << "," << c.y;
    for (size_t i = 0; i < c.tiles.size(); i++) {
      const recording_gui::tile& t = gui.tiles[i];
      EXPECT_EQ(t.x, c.tiles[i][0]);
      EXPECT_EQ(t.y, c.tiles[i][1]);
      // Counts from the top while the first pixel of a row holds that row's value; a tile row is
      // 16 bytes here. The count ends at the first row that was not copied.
      unsigned rows = 0;
      while (rows < 24 && t.pixels[rows * 16] == uint8_t((t.y + rows) % 200 + 1)) rows++;
      EXPECT_EQ(rows, c.tiles[i][2]) << "tile " << t.x << "," << t.y;
    }
  }
}

TEST_F(GuiTest, CommitRegionAtTheBottomOfTheLargestScreen) {
  start();
  gui.guest_width = 2560;
  gui.guest_height = 1600;
  gui.frame_bpp = 32;
  // Row 1584 is a tile boundary (66 * 24), but the region would end at row 1608, eight rows below
  // the screen. The tile must still be drawn.
  gui.commit_region(2544, 1584, 16, 24);
  ASSERT_EQ(gui.tiles.size(), 1u);
  EXPECT_EQ(gui.tiles[0].y, 1584u);
}

// The result of the last press is what counts as the toggle; results of the earlier presses are
// dropped.
struct ToggleCase {
  int method;
  std::vector<uint32_t> presses;  // the last one is checked
  int toggles;
};

TEST_F(GuiTest, ToggleCombinations) {
  // Method 0 accepts the left and right buttons together in place of the middle one. The other
  // methods need just the combination their text names, so F12 with control held does not count.
  const ToggleCase cases[] = {
      {0, {TOGGLE_CTRL, TOGGLE_MBUTTON}, 1},
      {0, {TOGGLE_CTRL, TOGGLE_LBUTTON, TOGGLE_RBUTTON}, 1},
      {0, {TOGGLE_CTRL, TOGGLE_LBUTTON}, 0},
      {1, {TOGGLE_CTRL, TOGGLE_F10}, 1},
      {1, {TOGGLE_F10, TOGGLE_ALT}, 0},
      {2, {TOGGLE_CTRL, TOGGLE_ALT}, 1},
      {2, {TOGGLE_ALT, TOGGLE_ALT}, 0},  // already held: nothing changes
      {3, {TOGGLE_F12}, 1},
      {3, {TOGGLE_CTRL, TOGGLE_F12}, 0},  // toggle_keys 9
  };
  for (const ToggleCase& c : cases) {
    gui.toggle_method = uint8_t(c.method);
    // Pressed keys stay held in toggle_keys from call to call, so a control key left from one case
    // would complete the next one's combination.
    gui.toggle_keys = 0;
    int result = 0;
    for (uint32_t bits : c.presses) result = gui.check_toggle_combo(bits);
    EXPECT_EQ(result, c.toggles) << "method " << c.method << ", " << c.presses.size() << " presses";
  }
}

TEST_F(GuiTest, FloppyButtonTogglesTheMedia) {
  start();
  set_option("floppy.0.status", 1);
  gui.press("Change floppy A: media");
  EXPECT_EQ(machine.floppy.media[0], 0u) << "no drive: nothing happens";

  // Now that the drive has a type, each press flips the media state, and the button's picture must
  // follow it both ways.
  set_option("floppy.0.devtype", 4);
  gui.press("Change floppy A: media");
  EXPECT_EQ(machine.floppy.media[0], 1u);
  EXPECT_TRUE(gui.floppy_a_inserted);
  EXPECT_EQ(gui.buttons[gui.floppy_a_button_id].picture, gui.floppy_a_inserted_bitmap);
  gui.press("Change floppy A: media");
  EXPECT_EQ(machine.floppy.media[0], 0u);
  EXPECT_EQ(gui.buttons[gui.floppy_a_button_id].picture, gui.floppy_a_ejected_bitmap);

  // With a floppy dialog the configuration interface is asked instead.
  gui.dialog_caps |= DIALOG_CAP_FLOPPY;
  set_option("floppy.1.devtype", 4);
  gui.press("Change floppy B: media");
  // The recorder keeps every question since the fixture was built, so the single entry also proves
  // that the presses for floppy A asked nothing.
  EXPECT_EQ(machine.asked, std::vector<std::string>{"floppy.1.path"});
  EXPECT_EQ(machine.floppy.media[1], 0u);
}

TEST_F(GuiTest, CdromButtonTogglesTheMediaOrAsks) {
  start();
  // The fake hard drive always reports a CD handle, so this press flips the media although the
  // option tree has no CD-ROM configured.
  gui.press("Change first CDROM media");
  EXPECT_EQ(machine.hard_drive.media, 1u);
  EXPECT_EQ(gui.buttons[gui.cdrom_button_id].picture, gui.cdrom_inserted_bitmap);
  gui.press("Change first CDROM media");
  EXPECT_EQ(machine.hard_drive.media, 0u);

  gui.dialog_caps |= DIALOG_CAP_CDROM;
  gui.press("Change first CDROM media");
  EXPECT_TRUE(machine.asked.empty()) << "no CD-ROM configured: nothing to ask";
  // With the CD-ROM dialog the option tree decides what to ask about. These three options turn the
  // slave of channel 0 into the drive that is found.
  set_option("ata.0.resources.enabled", 1);
  set_option("ata.0.slave.present", 1);
  set_option("ata.0.slave.type", 1);
  gui.press("Change first CDROM media");
  EXPECT_EQ(machine.asked, std::vector<std::string>{"ata.0.slave"});
}

TEST_F(GuiTest, MouseButtonFlipsTheCaptureOption) {
  start();
  qz_param_bool_c* enabled = sim_interface->lookup_param_bool("keyboard_mouse.mouse.enabled");
  // The test compares with the value found, so it does not rest on the option's default.
  bool before = enabled->get();
  gui.press("Enable mouse capture");
  EXPECT_EQ(bool(enabled->get()), !before);
  gui.update_mouse_button(true);
  EXPECT_EQ(gui.buttons[gui.mouse_button_id].picture, gui.mouse_captured_bitmap);
  // Exactly one change may be recorded over the press and the update together.
  EXPECT_EQ(gui.capture_changes, std::vector<bool>{true});
}

TEST_F(GuiTest, ResetButtonResetsTheWholeMachine) {
  start();
  // A20 starts off so that its return shows the reset reaching the system itself and not only the
  // display adapter.
  pc_system.set_a20(false);
  gui.press("Reset the system");
  EXPECT_TRUE(pc_system.enable_a20);
  EXPECT_EQ(machine.adapter.resets, std::vector<unsigned>{RESET_HARDWARE});
}

TEST_F(GuiTest, PowerButtonEndsTheRunWithExitCode1) {
  start();
  qz_quit_point_t point;
  // While a quit point is set, a quit arrives here as a qz_quit_request exception instead of
  // ending the test program.
  sim_interface->set_quit_point(&point);
  user_quit = 0;
  // The quit closes the log file: the log goes to standard error here.
  testing::internal::CaptureStderr();
  int code = -1;
  try {
    gui.press("Turn power off");
  } catch (const qz_quit_request& q) {
    code = q.exit_code;
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The quit point lives on this test's stack and must be taken back before the test returns.
  sim_interface->set_quit_point(nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(sim_interface->get_exit_code(), 1);
  EXPECT_EQ(user_quit, 1) << "no exit prompt";
  EXPECT_NE(err.find("Tamvu is exiting because you pressed the power button.\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find(">>PANIC<< POWER button turned off."), std::string::npos) << err;
  // user_quit is global: left at 1, it would carry this quit into later tests.
  user_quit = 0;
}

struct ShortcutCase {
  const char* value;
  std::vector<uint32_t> keys;
};

TEST_F(GuiTest, UserShortcutSendsPressesThenReleases) {
  start();
  const uint32_t R = KEY_RELEASE_BIT;
  // Keys are released in the reverse order of their presses. One unknown name voids the whole
  // shortcut, so ctrl-alt-dele does not send even its two valid keys. Four keys are the most that
  // can be held: shift-f1-f2-f3 gives eight events, while five keys give none.
  const ShortcutCase cases[] = {
      {"ctrl-alt-del",
       {QZ_KEY_CTRL_L, QZ_KEY_ALT_L, QZ_KEY_DELETE, QZ_KEY_DELETE | R, QZ_KEY_ALT_L | R,
        QZ_KEY_CTRL_L | R}},
      {"ctrl-alt-dele", {}},
      {"tab", {QZ_KEY_TAB, QZ_KEY_TAB | R}},
      {"ctrlalt", {}},
      {"none", {}},
      {"", {}},
      {"Tab", {}},  // names are case-sensitive
      {"shift-f1-f2-f3", {QZ_KEY_SHIFT_L, QZ_KEY_F1, QZ_KEY_F2, QZ_KEY_F3, QZ_KEY_F3 | R,
                          QZ_KEY_F2 | R, QZ_KEY_F1 | R, QZ_KEY_SHIFT_L | R}},
      {"f1-f2-f3-f4-f5", {}},  // more keys than can be held
      {"power", {QZ_KEY_POWER_POWER, QZ_KEY_POWER_POWER | R}},
  };
  for (const ShortcutCase& c : cases) {
    set_option_text("keyboard_mouse.keyboard.user_shortcut", c.value);
    machine.keyboard.keys.clear();
    gui.press("Send keyboard shortcut");
    EXPECT_EQ(machine.keyboard.keys, c.keys) << "'" << c.value << "'";
  }
  // With the question, a cancelled answer sends nothing.
  gui.dialog_caps |= DIALOG_CAP_USER;
  set_option_text("keyboard_mouse.keyboard.user_shortcut", "tab");
  machine.answer = -1;
  machine.keyboard.keys.clear();
  gui.press("Send keyboard shortcut");
  EXPECT_EQ(machine.asked, std::vector<std::string>{"keyboard_mouse.keyboard.user_shortcut"});
  EXPECT_TRUE(machine.keyboard.keys.empty());
}

TEST_F(GuiTest, PasteNeedsAKeymap) {
  start();
  gui.clipboard = "dir\n";
  gui.press("Paste clipboard text as emulated keystrokes");
  EXPECT_EQ(machine.keyboard.pasted, "");
  // One entry is enough: the text goes to the keyboard as raw bytes, including the characters that
  // this keymap lacks. Only an empty table stops the paste.
  keymap_table.push_back({QZ_KEY_D, -1, 'd', 0});
  gui.press("Paste clipboard text as emulated keystrokes");
  EXPECT_EQ(machine.keyboard.pasted, "dir\n");
}

TEST_F(GuiTest, ConfigButtonRunsTheRuntimeMenu) {
  // Static, because the callback below is a lambda without captures and could not reach an
  // ordinary local. The registration also outlives the test, so what it writes to must too.
  static int mode_seen;
  mode_seen = -1;
  // The callback is registered under the name that the option selects now, since that is the
  // interface the button will run.
  const char* name = sim_interface->lookup_param_enum("general.config_interface")->get_selected();
  sim_interface->register_config_interface(
      name, [](void*, int mode) { return mode_seen = mode, 0; }, nullptr);
  start();
  gui.press("Runtime config dialog");
  EXPECT_EQ(mode_seen, 1);
  mode_seen = -1;
  gui.dialog_caps = 0;
  gui.press("Runtime config dialog");
  EXPECT_EQ(mode_seen, -1) << "without the run-time dialog the button does nothing";
}

TEST_F(GuiTest, SaveStateStopsAtNoneAndAtAFailedSave) {
  start();
  // The recorder writes this answer into the string parameter that is asked for, as if the user
  // had typed it.
  machine.string_answer = "none";
  gui.press("Save simulation state");
  ASSERT_EQ(machine.asked.size(), 1u);
  machine.string_answer = "state-folder";
  gui.press("Save simulation state");
  EXPECT_EQ(machine.asked.size(), 2u) << "saving fails, so no warning question follows";
}

// ------------------------------------------------------------ text snapshot

TEST_F(GuiTest, TextSnapshotTurnsZerosIntoBlanksAndTrimsRows) {
  // The explicit lengths keep the embedded zeros, which a plain C string would end at. The rows
  // are "ab", a zero, a blank and "c"; five zeros; and "xyz" with two blanks.
  machine.adapter.set_text(3, 5, std::string("ab\0 c", 5) + std::string("\0\0\0\0\0", 5) + "xyz  ");
  std::unique_ptr<char[]> text;
  uint32_t length = 0;
  ASSERT_EQ(gui.build_text_snapshot(&text, &length), 0);
  EXPECT_EQ(std::string(text.get(), length), "ab  c\r\n\r\nxyz\r\n");
  EXPECT_EQ(text[length], 0);
  // A cell is a character byte and an attribute byte, so character i is at i * 2. Cell 2 is the
  // zero in the first row and cell 5 starts the second row.
  EXPECT_EQ(machine.adapter.cells[2 * 2], ' ') << "the adapter's copy loses its zeros too";
  EXPECT_EQ(machine.adapter.cells[5 * 2], ' ');

  // With the snapshot check on, rows end in a bare line feed, which the comparison files of the
  // check tests below use too.
  set_option("misc.text_snapshot_check", 1);
  ASSERT_EQ(gui.build_text_snapshot(&text, &length), 0);
  EXPECT_EQ(std::string(text.get(), length), "ab  c\n\nxyz\n");

  machine.adapter.set_text(0, 0, "");
  EXPECT_EQ(gui.build_text_snapshot(&text, &length), -1) << "graphics mode";
}

TEST_F(GuiTest, SnapshotAndCopyWriteTheirFiles) {
  scratch_cwd cwd;
  start();
  // Eight characters fill two rows of four: "dir " loses its trailing blank and the second row is
  // kept whole.
  machine.adapter.set_text(2, 4, "dir C:\\>");
  gui.press("Save snapshot of the text mode screen");
  EXPECT_EQ(read_file("snapshot.txt"), "dir\r\nC:\\>\r\n");

  gui.dialog_caps |= DIALOG_CAP_SNAPSHOT;
  machine.string_answer = "chosen.txt";
  gui.press("Save snapshot of the text mode screen");
  // This parameter has no path in the option tree, so the recorder noted its name. The single
  // entry also shows that the first snapshot asked nothing.
  EXPECT_EQ(machine.asked, std::vector<std::string>{"filename"});
  EXPECT_EQ(read_file("chosen.txt"), "dir\r\nC:\\>\r\n");

  gui.press("Copy text mode screen to the clipboard");
  EXPECT_EQ(gui.clipboard, "dir\r\nC:\\>\r\n");
  EXPECT_FALSE(std::filesystem::exists("copy.txt"));
  // When the clipboard refuses the text, the copy goes to a file in the working directory instead.
  gui.clipboard_works = false;
  gui.press("Copy text mode screen to the clipboard");
  EXPECT_TRUE(std::filesystem::exists("copy.txt"));
}

TEST_F(GuiTest, AllBlankScreenIsOneLineEndPerRow) {
  // No characters are given, so every cell holds zero, and each of the 25 rows must shrink to its
  // line end alone.
  machine.adapter.set_text(25, 80, "");
  std::unique_ptr<char[]> text;
  uint32_t length = 0;
  ASSERT_EQ(gui.build_text_snapshot(&text, &length), 0);
  std::string expected;
  for (int i = 0; i < 25; i++) expected += "\r\n";
  EXPECT_EQ(std::string(text.get(), length), expected);
}

struct CheckCase {
  const char* name;
  std::string expected;  // "snapchk.txt"; "-" for none
  std::string mask;      // "snapmask.txt"; "-" for none
  const char* line;      // the pass line, or nothing
};

// The screen reads "hello\nworld\n" with the check on.
TEST_F(GuiTest, SnapshotCheckAgainstTheFiles) {
  scratch_cwd cwd;
  set_option("misc.text_snapshot_check", 1);
  machine.adapter.set_text(2, 5, "helloworld");
  // The file and the screen differ at offset 7, 'u' against 'o'. A mask character unlike the
  // file's hides that place, while a mask equal to the file hides nothing. A mask of six
  // characters ends before offset 7, and the difference still passes. Only the screen's 12
  // characters are compared, so extra text in the file does not matter.
  const CheckCase cases[] = {
      {"equal", "hello\nworld\n", "-", "Test Passed."},
      {"different", "hello\nwurld\n", "-", nullptr},
      {"no file", "-", "-", nullptr},
      {"longer file", "hello\nworld\nmore\n", "-", "Test Passed."},
      {"masked difference", "hello\nwurld\n", "xxxxxx.xxxxx", "Test Passed with Mask."},
      {"mask equal to the file", "hello\nwurld\n", "hello\nwurld\n", nullptr},
      {"equal under a mask", "hello\nworld\n", "hello\nworld\n", "Test Passed."},
      {"short mask", "hello\nwurld\n", "xxxxxx", "Test Passed with Mask."},
  };
  for (const CheckCase& c : cases) {
    // All cases share one directory, so files left by the previous case must go before this one
    // writes its own.
    std::remove("snapchk.txt");
    std::remove("snapmask.txt");
    if (c.expected != "-") write_file("snapchk.txt", c.expected);
    if (c.mask != "-") write_file("snapmask.txt", c.mask);
    // A new capture for each case keeps an earlier pass line out of this case's text.
    log_capture log;
    qz_gui_c::snapshot_check(&gui);
    std::string text = log.text();
    if (c.line) {
      EXPECT_NE(text.find(std::string(">>PASS<< ") + c.line + "\n"), std::string::npos)
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text.find(">>PASS<<"), std::string::npos) << c.name << ": " << text;
    }
  }
}

// The whole path as a run takes it: the one-second timer, then the fatal
// pass line that ends the run with exit code 101.
TEST_F(GuiTest, MatchingScreenEndsTheRunWith101) {
  scratch_cwd cwd;
  // Has to come before start(), which creates the timer only when the option is set.
  set_option("misc.text_snapshot_check", 1);
  start();
  set_all_log_actions(LOGLEV_PASS, ACT_FATAL);
  machine.adapter.set_text(1, 4, "OK  ");
  // Differs from the screen's "OK", so the checks made before the file is rewritten must let the
  // run go on.
  write_file("snapchk.txt", "KO\n");
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  int code = -1;
  // The run's log goes to a file of its own (the quit closes it), so the
  // check does not rest on redirecting the process's standard error, which
  // lost the line under wine.
  const std::string log_path = cwd.file("run.log");
  std::FILE* log = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log, nullptr);
  log_output->log_file = log;
  try {
    // At 1000000 ticks per check this covers three seconds of differing screens; the next million
    // brings the check that matches and throws.
    pc_system.tickn(3000000);
    write_file("snapchk.txt", "OK\n");
    pc_system.tickn(1000000);
  } catch (const qz_quit_request& q) {
    code = q.exit_code;
  }
  log_output->close_log();  // the log file, when no quit closed it
  sim_interface->set_quit_point(nullptr);
  set_all_log_actions(LOGLEV_PASS, ACT_REPORT);
  // Read only after the log is closed, so that the buffered lines are in the file.
  std::string text = read_file(log_path);
  EXPECT_EQ(code, 101);
  EXPECT_NE(text.find(">>PASS<< Test Passed."), std::string::npos) << text;
  EXPECT_GE(pc_system.now_ticks(), 4000000u) << "the run went on while the screen differed";
}

// ----------------------------------------------------------- no display

TEST(NoGuiTest, CopyFallsBackToAFileAndTilesOutsideAreEmpty) {
  fake_machine machine;
  scratch_cwd cwd;
  qz_nogui_gui_c gui;
  char arg0[] = "tamvu";
  char* argv[] = {arg0, nullptr};
  gui.init_display(1, argv, 16, 24);
  EXPECT_STREQ(gui.get_prefix(), "[NGUI ]");
  // This front-end ignores the requested size and depth and stays at 640 x 480 with 8 bits, so the
  // two tiles below start just past its edges.
  gui.dimension_update(800, 600, 0, 0, 32);
  EXPECT_EQ(gui.guest_width, 640);
  EXPECT_EQ(gui.frame_bpp, 8);
  // Left without a value, because locate_tile writes both sizes even for a tile outside the
  // screen.
  unsigned w, h;
  gui.locate_tile(640, 0, &w, &h);
  EXPECT_EQ(w, 0u);
  gui.locate_tile(0, 480, &w, &h);
  EXPECT_EQ(h, 0u);
  machine.adapter.set_text(1, 3, "A:>");
  gui.copy_button();
  EXPECT_EQ(read_file("copy.txt").substr(0, 3), "A:>");
}

}  // namespace
