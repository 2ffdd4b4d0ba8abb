// Board locks and the busy waits.
#include <atomic>

#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/platform.h"

namespace gpbus {

u32 LockBoard(u32 b) {
  // ieee488_settimeout may change the wait from another thread, without the lock.
  const u32 wait_ms = std::atomic_ref<u32>(g_boards[b].lock_wait_ms).load(std::memory_order_relaxed);
  const platform::LockWaitResult result = platform::LockWait(g_process.board_mutex[b], wait_ms);
  const bool held = result == platform::LockWaitResult::kObtained ||
                    result == platform::LockWaitResult::kAbandoned;
  return held ? 0 : kStatusTimeout;
}

void UnlockBoard(u32 b) {
  platform::LockRelease(g_process.board_mutex[b]);
  if (g_process.settings.unlock_delay_ms != 0) BusyWaitMs(g_process.settings.unlock_delay_ms);
}

void BusyWaitMs(u32 ms) {
  if (ms == 0) return;
  // Counting from the first change of the tick count, so that at least ms
  // milliseconds pass whatever the counter's resolution (on Windows it moves
  // in steps of about 16): counted from an arbitrary reading, the first step
  // could come at once.
  const u32 first = platform::TickCount();
  u32 start = first;
  while (start == first) start = platform::TickCount();
  while (static_cast<u32>(platform::TickCount() - start) < ms) {
  }
}

}  // namespace gpbus
