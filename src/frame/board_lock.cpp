// Board locks and the busy waits.
#include <atomic>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"

namespace gpbus {

u32 LockBoard(u32 b) {
  // ieee488_settimeout may change the wait from another thread, without the lock.
  const u32 wait_ms = std::atomic_ref<u32>(g_boards[b].lock_wait_ms).load(std::memory_order_relaxed);
  const platform::LockWaitResult result = platform::LockWait(g_process.board_mutex[b], wait_ms);
  // The holder died in the middle of an operation: the board is as it left
  // it (block registers paged in, an engine running, the chip addressed).
  if (result == platform::LockWaitResult::kAbandoned) g_boards[b].owner_died = 1;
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
  // On the fine clock: the tick count moves in steps of up to 16 ms, so a
  // wait on it would last up to a step longer (or shorter) than asked.
  const u64 start = platform::FineTimeUs();
  const u64 wait_us = u64{ms} * 1000;
  while (platform::FineTimeUs() - start < wait_us) {
  }
}

}  // namespace gpbus

#if !defined(_WIN32)
namespace {

// How many takes of each board's lock through ieee488_lockboard the calling
// thread has not released yet: a release without a take is ignored.
thread_local gpbus::u32 t_held[gpbus::kBoardCount] = {};

}  // namespace

// Board n's lock as every operation takes it (the wait ieee488_settimeout
// set, re-entrant, an abandoned lock obtained), held until the matching
// ieee488_unlockboard: the operations the thread calls meanwhile take it
// again, re-entrantly, and no other thread's or program's operation on the
// board comes between them.
extern "C" uint32_t ieee488_lockboard(int board) {
  using namespace gpbus;
  EnsureOpen();
  if (board < 0 || board >= static_cast<int>(kBoardCount)) return kStatusTimeout;
  const u32 b = static_cast<u32>(board);
  EnterLockedCall();
  if (LockBoard(b) != 0) {
    LeaveLockedCall();
    return kStatusTimeout;
  }
  ++t_held[b];
  return 0;
}

extern "C" void ieee488_unlockboard(int board) {
  using namespace gpbus;
  if (board < 0 || board >= static_cast<int>(kBoardCount)) return;
  const u32 b = static_cast<u32>(board);
  if (t_held[b] == 0) return;
  --t_held[b];
  UnlockBoard(b);
  LeaveLockedCall();
}
#endif
