/*
 * Connects the USB port options to a host controller: the controller hooks its handler at start,
 * maps a changed option back to a port number in that handler, and unhooks at the end.
 */
#include "devices/usb/root_ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/logging.h"
#include "framework/siminterface.h"

// Ports count from 0 here but from 1 in option names, so port 0 looks up "port1".
qz_param_string_c* usb_port_option(const char* controller, int port) {
  char path[32];
  std::snprintf(path, sizeof(path), "ports.usb.%s.port%d", controller, port + 1);
  return sim_interface->lookup_param_string(path);
}

void usb_hook_port_options(const char* controller, int ports, param_string_event_handler handler,
                           logfunctions* log) {
  // Without a runtime menu only this listing is skipped; the handlers below are still set.
  if (qz_list_c* runtime = static_cast<qz_list_c*>(sim_interface->lookup_param("menu.runtime.usb"))) {
    char path[24];
    std::snprintf(path, sizeof(path), "ports.usb.%s", controller);
    qz_list_c* options = static_cast<qz_list_c*>(sim_interface->lookup_param(path));
    if (runtime->get_size() >= runtime->get_capacity())
      log->panic("add param '%s' to qz_list_c '%s': list capacity exceeded", options->get_name(),
                 runtime->get_name());
    else
      runtime->add(options);
  }
  for (int p = 0; p < ports; p++) {
    qz_param_string_c* option = usb_port_option(controller, p);
    option->set_handler(handler);
    option->set_runtime_param(1);
  }
}

void usb_unhook_port_options(const char* controller, int ports) {
  for (int p = 0; p < ports; p++)
    if (qz_param_string_c* option = usb_port_option(controller, p)) option->set_handler(nullptr);
}

int usb_option_port(const qz_param_string_c* option, int ports, logfunctions* log) {
  const char* name = option->get_name();
  // "port2" gives atoi("2") - 1 = 1. Names without a number after four characters give -1 and are
  // refused.
  int p = std::strlen(name) > 4 ? std::atoi(name + 4) - 1 : -1;
  if (p < 0 || p >= ports) {
    log->panic("usb_param_handler called with unexpected parameter '%s'", name);
    return -1;
  }
  return p;
}
