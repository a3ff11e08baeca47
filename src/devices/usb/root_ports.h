// The options ports.usb.<controller>.port1, port2, ... that name the devices
// on a host controller's root-hub ports, alike for OHCI and UHCI.
#pragma once

#include "framework/param.h"

class logfunctions;

// The option of port (from 0), or null.
qz_param_string_c* usb_port_option(const char* controller, int port);

// Shows the controller's options in the runtime menu and hands every change
// of a port option to handler.
void usb_hook_port_options(const char* controller, int ports, param_string_event_handler handler,
                           logfunctions* log);
// Takes the handler off the port options again.
void usb_unhook_port_options(const char* controller, int ports);

// The port (from 0) the option "portN" stands for, or -1 after a panic line
// on log.
int usb_option_port(const qz_param_string_c* option, int ports, logfunctions* log);
