// Time on Win32: the system's tick count, and sleeps.
#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

std::uint32_t OsTickCount() { return g_system_calls.GetTickCount(); }

void OsSleepMs(std::uint32_t ms) { g_system_calls.Sleep(ms); }

}  // namespace gpbus::platform
