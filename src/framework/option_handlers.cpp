#include "framework/option_handlers.h"

#include <cstring>
#include <string>

#include "framework/config.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"

namespace {

bool is_ata_list(const std::string& list_path) { return list_path.rfind("ata.", 0) == 0; }

// The drive type that takes a medium of the given type.
int64_t drive_for_media(int64_t media) {
  switch (media) {
    case FLOPPY_TYPE_1_44M:
    case FLOPPY_TYPE_720K:
      return FLOPPY_DRIVE_35_1_44M;
    case FLOPPY_TYPE_2_88M:
      return FLOPPY_DRIVE_35_2_88M;
    default:
      return FLOPPY_DRIVE_525_1_2M;
  }
}

int64_t floppy_type_changed(qz_param_num_c* type, int64_t val) {
  qz_list_c* drive = type->get_parent();
  if (val == FLOPPY_TYPE_AUTO) {
    qz_param_string_c* path = sim_interface->lookup_param_string("path", drive);
    int64_t detected = floppy_type_from_size(path->getptr());
    // Runs this handler again with the detected type.
    type->set(detected);
    return detected;
  }
  // Once the machine runs, the controller takes the media type with the
  // next insertion.
  if (!sim_interface->get_init_done() && val != FLOPPY_TYPE_NONE)
    sim_interface->lookup_param_enum("devtype", drive)->set(drive_for_media(val));
  return val;
}

}  // namespace

int64_t qz_param_handler(qz_param_c* param, int set, int64_t val) {
  if (!set) return val;
  qz_list_c* parent = param->get_parent();
  std::string list_path = parent ? parent->get_path() : "";
  const char* name = param->get_name();
  if (is_ata_list(list_path)) {
    if (std::strcmp(name, "status") == 0) return val;
    if (std::strcmp(name, "type") == 0) {
      // The file dialog offers disk images or ISO images.
      auto* path =
          dynamic_cast<qz_param_filename_c*>(sim_interface->lookup_param_string("path", parent));
      if (path) path->set_extension(val == 1 ? "iso" : "img");
      return val;
    }
    general_log->panic("qz_param_handler called with unknown parameter '%s.%s'", list_path.c_str(),
                       name);
    return -1;
  }
  std::string path = param->get_path();
  if (path == "floppy.0.type" || path == "floppy.1.type")
    return floppy_type_changed(static_cast<qz_param_num_c*>(param), val);
  // These act only on a running machine.
  if (path == "floppy.0.status" || path == "floppy.1.status" ||
      path == "keyboard_mouse.mouse.enabled")
    return val;
  general_log->panic("qz_param_handler called with unknown parameter '%s'", path.c_str());
  return -1;
}

const char* qz_param_string_handler(qz_param_string_c* param, int set, const char*, const char* val,
                                    int) {
  bool empty = val[0] == 0 || std::strcmp(val, "none") == 0;
  if (set) {
    qz_list_c* parent = param->get_parent();
    std::string path = param->get_path();
    // Media changes reach the drives only on a running machine; before that
    // the paths are just stored.
    bool known = (parent && is_ata_list(parent->get_path())) || path == "display.screenmode" ||
                 path == "floppy.0.path" || path == "floppy.1.path";
    if (!known)
      general_log->panic("qz_param_string_handler called with unknown parameter '%s'",
                         path.c_str());
  }
  return empty ? "none" : val;
}
