// Saved machine state: the text files of the state tree and the raw files of
// its byte blocks. One text file per child of the state root, one line per
// parameter ("name = value"), lists opened by "{" and closed by "}".
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "framework/param.h"

// What one save has written so far: the byte-block file names (a second
// block that would land on the same file gets a name of its own), and
// whether every block's file could be written.
struct state_save_t {
  std::set<std::string> block_names;
  bool blocks_written = true;
};

// Writes param (and its children) at depth; byte blocks go to files of their
// own in dir.
int write_state_node(std::FILE* fp, qz_param_c* param, const char* dir, int depth,
                     state_save_t* save = nullptr);

// Reads state files in two steps: read() checks a whole file and keeps its
// values, apply() sets every value kept. A file that is truncated or holds a
// value that does not read back is refused, with its name and line in the
// log, and nothing of it is kept.
class qz_state_reader_c {
 public:
  // The file dir/name into the child of base named name.
  bool read_file(qz_list_c* base, const char* dir, const char* name);
  // The same from text already in memory; file names the text in messages.
  bool read_text(qz_list_c* base, const char* dir, const char* name, const std::string& text,
                 const std::string& file);
  void apply();

 private:
  struct value_t {
    qz_param_c* param;
    int64_t number;
    std::string text;  // strings; the host path of a byte block's file
    std::vector<uint8_t> bytes;
  };
  std::vector<value_t> values_;
};
