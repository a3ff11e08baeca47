// The parameter dialog of the Win32 configuration interface: any option
// list edited in one dialog built from the list (labels and controls per
// option, group boxes or tab pages for nested lists), written back on OK;
// and the file dialog for file-name options.
#pragma once

#include <string>
#include <vector>

#include "framework/param.h"
#include "ui/dialog_model.h"

// Control ids of the child numbered n of a list.
constexpr int PARAM_LABEL_ID = 100;    // + n
constexpr int PARAM_CONTROL_ID = 1000;  // + n: value control, group box or tab control
constexpr int PARAM_BROWSE_ID = 2000;  // + n
constexpr int PARAM_SPIN_ID = 3000;    // + n

class qz_param_dialog_c : public dialog_model_c {
 public:
  explicit qz_param_dialog_c(qz_list_c* list);

  void init() override;
  void command(int id, int code) override;
  void tab_changed(int id) override;

  // The first child number of list (0 when it is registered already).
  int register_dialog_list(qz_list_c* list, int own_number);
  qz_param_c* param_of(int number) const;
  int number_of(qz_param_c* param) const;

 private:
  struct registration_t {
    qz_list_c* list;
    int own;
    int first;
  };
  struct extent_t {
    int w, h;
  };
  extent_t build(qz_list_c* list, int x, int y, bool hidden, int own);
  void add_param_controls(qz_param_c* param, int n, int x, int row, bool hidden, int* width);
  void show_param(qz_param_c* param, int n, bool shown);
  void show_list(qz_list_c* list, int own, bool shown);
  void set_controls_enabled(int n, bool on);
  void update_dependents(qz_param_c* param, int n);
  void write_back(qz_list_c* list);
  bool shown_in_dialog(qz_param_c* param) const;

  qz_list_c* top;
  std::vector<registration_t> registrations;
  int running_total = 1;
};

// The dialog for the list at path; DLG_IDOK after OK, -1 otherwise.
int param_list_dialog(void* owner, const char* path);

// A file name for param through the host's file dialog. With a buffer
// (512 bytes) the name starts from and goes into the buffer, otherwise from
// and into the parameter. 1 chosen, -1 cancelled, 0 after a dialog error.
int ask_filename_dialog(qz_param_string_c* param, void* owner, char* buffer);

// The file dialog's filter for a default extension (null for none).
std::string file_dialog_filter(const char* extension);
