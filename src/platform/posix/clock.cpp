// Time on POSIX: the monotonic clock in milliseconds and in microseconds,
// and sleeps.
#include <errno.h>
#include <time.h>

#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

std::uint32_t OsTickCount() {
  timespec now{};
  g_system_calls.clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<std::uint32_t>(ms);
}

std::uint64_t OsFineTimeUs() {
  timespec now{};
  g_system_calls.clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

void OsSleepMs(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // Interrupted by a signal: sleep the rest.
  while (g_system_calls.nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace gpbus::platform
