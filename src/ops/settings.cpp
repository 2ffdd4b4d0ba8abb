// The board settings of the current board, changed between operations.
#include <atomic>

#include "foreign/foreign_api.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"

namespace gpbus {
namespace {

// The foreign library's time-out codes: the index is the code, the value
// its nominal time in milliseconds.
constexpr u32 kTimeoutCodeTable[17] = {0,   0,    0,    0,     0,     1,      3,      10,    30,
                                       100, 300, 1000, 3000, 10000, 30000, 100000, 300000};
constexpr u32 kTimeoutCodeAbove = 17;  // for a time above the longest entry
constexpr u32 kShortestTimeoutMs = 2;

// The code of the shortest nominal time that is at least ms.
u32 ForeignTimeoutCode(u32 ms) {
  for (u32 code = 0; code < sizeof kTimeoutCodeTable / sizeof kTimeoutCodeTable[0]; ++code) {
    if (kTimeoutCodeTable[code] >= ms) return code;
  }
  return kTimeoutCodeAbove;
}

}  // namespace
}  // namespace gpbus

// No lock: a wait running on another thread sees the new time on its next pass.
extern "C" void ieee488_settimeout(uint32_t ms) {
  using namespace gpbus;
  EnsureOpen();
  if (ms == 0) g_process.wait_cancel.store(true, std::memory_order_relaxed);
  if (ms < kShortestTimeoutMs) ms = kShortestTimeoutMs;
  BoardState& board = g_boards[CurrentBoard()];
  // Waits on other threads read these without the board lock.
  std::atomic_ref<u32>(board.timeout_ms).store(ms, std::memory_order_relaxed);
  std::atomic_ref<u32>(board.lock_wait_ms).store(ms, std::memory_order_relaxed);
  if (board.foreign_board >= 0) {
    g_foreign.ibtmo(board.foreign_board, static_cast<i32>(ForeignTimeoutCode(ms)));
  }
}
