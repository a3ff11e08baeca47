// The interrupt signal, the same on every host: the handler only records it.
#include <csignal>

#include "host/host.h"

namespace host {

namespace {
volatile std::sig_atomic_t pending_signal = 0;
extern "C" void record_signal(int sig) {
  pending_signal = sig;
  // Some C run-times reset the handler to the default after each signal.
  std::signal(SIGINT, record_signal);
}
}  // namespace

void install_interrupt_handler() { std::signal(SIGINT, record_signal); }
void restore_interrupt_handler() { std::signal(SIGINT, SIG_DFL); }

int take_interrupt_signal() {
  int sig = pending_signal;
  if (sig) pending_signal = 0;
  return sig;
}

}  // namespace host
