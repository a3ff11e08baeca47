#include "host/thread.h"

namespace host {

void set_thread_priority(thread_priority) {}

}  // namespace host
