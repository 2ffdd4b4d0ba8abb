// Thread ids on Win32.
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

std::uint32_t ThreadId() { return g_system_calls.GetCurrentThreadId(); }

std::uint32_t OsProcessId() { return g_system_calls.GetCurrentProcessId(); }

}  // namespace gpbus::platform
