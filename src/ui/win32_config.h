// The Win32 configuration interface ("win32config"): the start menu that
// doubles as the run-time menu, the log-options dialog, the question asked
// for log lines with action "ask", the string and floppy dialogs with disk
// image creation, the folder browser, and the notify callback that routes
// the simulator interface's questions to them. The dialogs are models shown
// by the dialog host; they run on the simulation thread.
#pragma once

#include <cstdint>
#include <string>

#include "framework/siminterface.h"
#include "ui/dialog_model.h"

int win32_config_interface(void* data, int mode);
ci_event_t* win32_notify(void* data, ci_event_t* event);

// Dialog 1100; runtime selects the run-time menu.
class qz_start_menu_c : public dialog_model_c {
 public:
  explicit qz_start_menu_c(bool runtime);
  void init() override;
  void command(int id, int code) override;
  void close() override { end(-1); }

 private:
  void edit_section();
  bool runtime;
};

// Dialog 1200.
class qz_log_options_c : public dialog_model_c {
 public:
  qz_log_options_c();
  void init() override;
  void command(int id, int code) override;
  void close() override { end(0); }

 private:
  void fill_lists();
  void apply();
  bool per_device = false;
  bool changed = false;
};

// Dialog 2000: the answer to a log line with action "ask" (ASK_CONTINUE to
// ASK_DUMP_CORE).
class qz_question_c : public dialog_model_c {
 public:
  explicit qz_question_c(const ci_event_t& event);
  void init() override;
  void command(int id, int code) override;

 private:
  std::string level, prefix, message;
};

// Dialog 2100: a string that is no file name.
class qz_string_dialog_c : public dialog_model_c {
 public:
  explicit qz_string_dialog_c(qz_param_string_c* param);
  void init() override;
  void command(int id, int code) override;

 private:
  qz_param_string_c* param;
};

// Dialog 2200: the path of a floppy drive with its media type and status.
class qz_floppy_dialog_c : public dialog_model_c {
 public:
  explicit qz_floppy_dialog_c(qz_param_string_c* path);
  void init() override;
  void command(int id, int code) override;

 private:
  int sectors_of_selection();
  qz_param_string_c* path;
  qz_param_bool_c* status = nullptr;
  qz_param_enum_c* devtype = nullptr;
  qz_param_enum_c* type = nullptr;
};

// The sizes of the floppy media in 512-byte sectors, -1 for none, by the
// index of the media's name.
int floppy_media_sectors(int index);

// 0 with a folder in path (room for 512), else -1.
int browse_for_folder(const char* title, char* path);
// 1 when an image of sectors was made at path, else 0; asks before
// overwriting and reports refusals in message boxes owned by owner.
int create_disk_image_checked(int64_t sectors, const char* path, void* owner);
