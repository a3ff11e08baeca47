/*
 * Stores the command line in globals, then hands over to qz_run.
 */
#include "framework/startup.h"
#include "host/host.h"

int main(int argc, char* argv[]) {
  qz_argc = argc;
  qz_argv = argv;
  host::set_console_title("Tamvu for Windows - Console");
  return qz_run();
}
