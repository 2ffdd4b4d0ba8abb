// Time and thread ids on POSIX.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/os.h"

namespace gpbus::platform {

std::uint32_t OsTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<std::uint32_t>(ms);
}

void OsSleepMs(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

std::uint32_t ThreadId() {
  // The kernel's thread id, like the Win32 one reused after a thread ends;
  // asked for once per thread.
  thread_local std::uint32_t id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return id;
}

}  // namespace gpbus::platform
