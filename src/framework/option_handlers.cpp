/*
 * Reacts when options change and carries the change to the running machine. Numeric options enter
 * through qz_param_handler and text options through qz_param_string_handler; both pick the action
 * from the option's path. Media changes go to the drive controllers and then refresh the GUI
 * buttons, and mouse changes go to the attached mouse. Before the machine is set up, these changes
 * are only stored. Some handlers set other options, or their own again, so they can be re-entered.
 */
#include "framework/option_handlers.h"

#include <cstring>
#include <string>

#include "framework/config.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"
#include "ui/gui.h"

namespace {

bool is_ata_list(const std::string& list_path) { return list_path.rfind("ata.", 0) == 0; }

// Guards the calls into device_hub, so that values set during configuration do not reach the
// devices.
bool machine_set_up() { return sim_interface->get_init_done() > 0; }

void refresh_drive_buttons() {
  if (current_gui) current_gui->refresh_drive_buttons();
}

// The ATA controller's handle of the drive whose option list this is
// ("ata.N.master" or "ata.N.slave").
uint32_t ata_handle(qz_list_c* drive) {
  std::string path = drive->get_path();
  // Takes one digit right after "ata.", so "ata.1.slave" gives channel 1 and device 1.
  uint8_t channel = uint8_t(path[4] - '0');
  uint8_t device = std::strcmp(drive->get_name(), "master") == 0 ? 0 : 1;
  return device_hub.dev_hard_drive->get_device_handle(channel, device);
}

void set_cd_media(qz_list_c* drive, unsigned status) {
  device_hub.dev_hard_drive->set_cd_media_status(ata_handle(drive), status);
  refresh_drive_buttons();
}

void set_floppy_media(unsigned drive, unsigned status) {
  device_hub.dev_floppy->set_media_status(drive, status);
  refresh_drive_buttons();
}

// The drive type that takes a medium of the given type.
int64_t drive_for_media(int64_t media) {
  // The 2.88M medium needs its own drive type, while 720K shares the 1.44M drive. Types not listed
  // fall to the 1.2M drive.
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
    // Searched relative to the drive's list, so each drive is detected from its own image.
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

// The header bar's button, the hub, and the mouse that gets the events: a
// USB mouse when one is attached, else the PS/2 or serial one.
void mouse_enabled_changed(bool enabled) {
  if (current_gui) current_gui->update_mouse_button(enabled);
  device_hub.mouse_enabled = enabled;
  const mouse_hook_t& usb = device_hub.usb_mouse_hook;
  const mouse_hook_t& hook = device_hub.mouse_hook;
  // Exactly one mouse is told. A USB hook counts only with both device and function set; otherwise
  // the other hook is tried.
  if (usb.device && usb.enable)
    usb.enable(usb.device, enabled);
  else if (hook.device && hook.enable)
    hook.enable(hook.device, enabled);
}

}  // namespace

// Reads return the value untouched. For a set, the returned value is val, the detected floppy
// type, or -1 after a panic about an unknown option.
int64_t qz_param_handler(qz_param_c* param, int set, int64_t val) {
  if (!set) return val;
  qz_list_c* parent = param->get_parent();
  std::string list_path = parent ? parent->get_path() : "";
  const char* name = param->get_name();
  if (is_ata_list(list_path)) {
    if (std::strcmp(name, "status") == 0) {
      if (machine_set_up()) set_cd_media(parent, unsigned(val));
      return val;
    }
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
  if (path == "floppy.0.status" || path == "floppy.1.status") {
    // Character 7 of "floppy.1.status" is the drive digit.
    if (machine_set_up()) set_floppy_media(path[7] == '1' ? 1 : 0, unsigned(val));
    return val;
  }
  if (path == "keyboard_mouse.mouse.enabled") {
    if (machine_set_up()) mouse_enabled_changed(val != 0);
    return val;
  }
  general_log->panic("qz_param_handler called with unknown parameter '%s'", path.c_str());
  return -1;
}

const char* qz_param_string_handler(qz_param_string_c* param, int set, const char*, const char* val,
                                    int) {
  // val must not be null, as its first byte is read at once. An empty text and "none" both mean no
  // medium and are returned as "none".
  bool empty = val[0] == 0 || std::strcmp(val, "none") == 0;
  if (!set) return empty ? "none" : val;
  qz_list_c* parent = param->get_parent();
  std::string path = param->get_path();
  bool ata = parent && is_ata_list(parent->get_path());
  bool floppy = path == "floppy.0.path" || path == "floppy.1.path";
  // An unknown option is reported, but the text is still returned, unlike the -1 of the numeric
  // handler.
  if (!ata && !floppy && path != "display.screenmode") {
    general_log->panic("qz_param_string_handler called with unknown parameter '%s'",
                       path.c_str());
  } else if (ata && std::strcmp(param->get_name(), "path") == 0 && machine_set_up()) {
    // A new path of an inserted CD-ROM opens the new medium.
    qz_param_num_c* present = sim_interface->lookup_param_num("present", parent);
    qz_param_num_c* type = sim_interface->lookup_param_num("type", parent);
    if (empty)
      set_cd_media(parent, 0);
    else if (present->get() == 0 || type->get() != 1)
      present->set(0);
    // With the stub in place there is no controller to take a new medium.
    if (device_hub.dev_hard_drive != &device_hub.hard_drive_stub && type->get() == 1 &&
        sim_interface->lookup_param_num("status", parent)->get() == 1) {
      // Ejecting before inserting makes the controller see a change of medium although the status
      // option stays 1.
      set_cd_media(parent, 0);
      set_cd_media(parent, 1);
    }
  } else if (floppy && machine_set_up()) {
    unsigned drive = path[7] == '1' ? 1 : 0;
    if (empty)
      set_floppy_media(drive, 0);
    else if (sim_interface->lookup_param_num("devtype", parent)->get() == 0)
      param->set("none");  // runs this handler again, which ejects
    // The same eject and insert as for a CD-ROM, again only with a real controller and a medium
    // marked as inserted.
    if (device_hub.dev_floppy != &device_hub.floppy_stub &&
        sim_interface->lookup_param_num("status", parent)->get() == 1) {
      set_floppy_media(drive, 0);
      set_floppy_media(drive, 1);
    }
  }
  return empty ? "none" : val;
}
