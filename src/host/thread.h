// Threads and locks. The standard library's serve every host (the Windows
// build uses the posix thread model of mingw-w64); what differs is the
// scheduling priority.
#pragma once

#include <mutex>
#include <thread>

namespace host {

using thread = std::thread;
using mutex = std::mutex;

enum thread_priority { PRIORITY_IDLE, PRIORITY_BELOW_NORMAL, PRIORITY_NORMAL };

// The calling thread's priority. POSIX hosts leave it alone: a thread that
// lowered its own priority could not raise it again without privileges.
void set_thread_priority(thread_priority priority);

}  // namespace host
