// A dialog host for the tests: each dialog that opens is handed to the next
// script step (which drives it like a user), message boxes take queued
// answers, and file and folder dialogs queued names.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/dialog_model.h"

class script_host : public dialog_host_c {
 public:
  using step_t = std::function<void(dialog_model_c&)>;

  script_host() : saved(dialog_host()) { set_dialog_host(this); }
  ~script_host() override { set_dialog_host(saved); }

  // Dialogs: the next step drives each one; a dialog that no step ends is
  // closed.
  std::vector<step_t> steps;
  std::vector<std::string> opened;  // captions, in order
  // Message boxes: "title: text" and the styles; answers in order, then
  // DLG_IDOK (or DLG_IDNO for a question).
  std::vector<std::string> boxes;
  std::vector<unsigned> styles;
  std::vector<int> answers;
  // File dialogs: what each one was asked, and its answer (a name, or none
  // with an error code).
  struct file_answer_t {
    bool chosen;
    std::string name;
    unsigned error;
  };
  std::vector<file_answer_t> files;
  std::vector<std::string> file_titles, file_starts, file_filters;
  std::vector<bool> file_saves;
  // Folder browsers: a folder, or "" for cancelled.
  std::vector<std::string> folders;

  int run(dialog_model_c& model, void*) override {
    model.ended = false;
    model.init();
    opened.push_back(model.caption);
    if (!steps.empty()) {
      step_t step = steps.front();
      steps.erase(steps.begin());
      model.window = &model;
      step(model);
    }
    if (!model.ended) model.close();
    model.window = nullptr;
    return model.result;
  }
  int message_box(void*, const char* text, const char* title, unsigned style) override {
    boxes.push_back(std::string(title) + ": " + text);
    styles.push_back(style);
    if (answers.empty()) return (style & 0xF) == DLG_MB_YESNO ? DLG_IDNO : DLG_IDOK;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  bool file_dialog(const file_request_t& request, char* name, unsigned* error) override {
    file_titles.push_back(request.title);
    file_starts.push_back(name);
    file_filters.push_back(request.filter);
    file_saves.push_back(request.save);
    if (files.empty()) {
      *error = 0;
      return false;
    }
    file_answer_t a = files.front();
    files.erase(files.begin());
    if (a.chosen) std::snprintf(name, 260, "%s", a.name.c_str());
    *error = a.error;
    return a.chosen;
  }
  bool browse_folder(void*, const char*, char* path) override {
    if (folders.empty() || folders.front().empty()) {
      if (!folders.empty()) folders.erase(folders.begin());
      return false;
    }
    std::snprintf(path, 260, "%s", folders.front().c_str());
    folders.erase(folders.begin());
    return true;
  }
  void* frame_window() override { return nullptr; }
  void* active_window() override { return nullptr; }

 private:
  dialog_host_c* saved;
};
