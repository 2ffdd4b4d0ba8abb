// Board locks and the busy waits.
#include <atomic>

#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/shared_board.h"
#include "gpbuslib.h"
#include "platform/platform.h"

namespace gpbus {

namespace {

// Small, and taken on every call: both callers have it inline.
inline bool TakeBoardLock(u32 b, u32 wait_ms) {
  const platform::LockWaitResult result = platform::LockWait(g_process.board_mutex[b], wait_ms);
  // The holder died in the middle of an operation: the board is as it left
  // it (block registers paged in, an engine running, the chip addressed).
  // Every program's next bus operation on it brings it up first.
  if (result == platform::LockWaitResult::kAbandoned) NoteNeedsBringUp(b);
  return result == platform::LockWaitResult::kObtained || result == platform::LockWaitResult::kAbandoned;
}

}  // namespace

bool LockBoardWithin(u32 b, u32 wait_ms) { return TakeBoardLock(b, wait_ms); }

u32 LockBoard(u32 b) {
  // ieee488_settimeout may change the wait from another thread, without the lock.
  const u32 wait_ms = std::atomic_ref<u32>(g_boards[b].lock_wait_ms).load(std::memory_order_relaxed);
  return TakeBoardLock(b, wait_ms) ? 0 : kStatusTimeout;
}

void BusyWaitMs(u32 ms) {
  if (ms == 0) return;
  // On the fine clock: the tick count moves in steps of up to 16 ms, so a
  // wait on it would last up to a step longer (or shorter) than asked.
  const u64 start = platform::FineTimeUs();
  const u64 wait_us = u64{ms} * 1000;
  while (platform::FineTimeUs() - start < wait_us) {
  }
}

}  // namespace gpbus
