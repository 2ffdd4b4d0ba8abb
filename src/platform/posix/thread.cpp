// Thread ids on POSIX.
#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

std::uint32_t ThreadId() {
  // The kernel's thread id, like the Win32 one reused after a thread ends;
  // asked for once per thread.
  thread_local std::uint32_t id = static_cast<std::uint32_t>(g_system_calls.gettid());
  return id;
}

std::uint32_t OsProcessId() { return static_cast<std::uint32_t>(g_system_calls.getpid()); }

}  // namespace gpbus::platform
