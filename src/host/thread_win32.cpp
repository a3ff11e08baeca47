/*
 * Sets the calling thread's Windows priority through a table whose order must match the
 * thread_priority enumerators.
 */
#include "host/thread.h"

#include <windows.h>

namespace host {

void set_thread_priority(thread_priority priority) {
  static const int LEVELS[] = {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_BELOW_NORMAL,
                               THREAD_PRIORITY_NORMAL};
  SetThreadPriority(GetCurrentThread(), LEVELS[priority]);
}

}  // namespace host
