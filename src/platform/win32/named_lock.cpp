// Named board locks on Win32: named mutexes, one per name for every process
// of the session.
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

LockHandle LockOpen(const char* name) { return g_system_calls.CreateMutexA(nullptr, FALSE, name); }

LockWaitResult LockWait(LockHandle lock, std::uint32_t ms) {
  if (lock == nullptr) return LockWaitResult::kFailed;
  switch (g_system_calls.WaitForSingleObject(lock, ms)) {
    case WAIT_OBJECT_0:
      return LockWaitResult::kObtained;
    case WAIT_ABANDONED:
      return LockWaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return LockWaitResult::kTimedOut;
    default:
      return LockWaitResult::kFailed;
  }
}

void LockRelease(LockHandle lock) {
  if (lock != nullptr) g_system_calls.ReleaseMutex(lock);
}

void LockClose(LockHandle lock) {
  if (lock != nullptr) g_system_calls.CloseHandle(lock);
}

}  // namespace gpbus::platform
