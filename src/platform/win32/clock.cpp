// Time on Win32: the system's tick count, the performance counter in
// microseconds, and sleeps.
#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

std::uint32_t OsTickCount() { return g_system_calls.GetTickCount(); }

std::uint64_t OsFineTimeUs() {
  LARGE_INTEGER count{};
  LARGE_INTEGER frequency{};
  g_system_calls.QueryPerformanceCounter(&count);
  g_system_calls.QueryPerformanceFrequency(&frequency);
  const auto c = static_cast<std::uint64_t>(count.QuadPart);
  const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
  if (f == 0) return std::uint64_t{g_system_calls.GetTickCount()} * 1000;
  // In two parts, so that the product cannot overflow.
  return c / f * 1000000 + c % f * 1000000 / f;
}

void OsSleepMs(std::uint32_t ms) { g_system_calls.Sleep(ms); }

}  // namespace gpbus::platform
