// ieee488_lockboard and ieee488_unlockboard (Linux): a board held across
// several operations, as a Windows program holds the board's named mutex,
// so that no other thread's or program's operation comes between them.
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

// What the calling thread holds through ieee488_lockboard, board by board:
// a release without a take is ignored. A thread that ends holding a board
// (the main thread too, returning from main) releases it as it ends: the
// hold lies between operations, so the board is in a known state, and the
// next thread or program takes it at once. (A thread killed in the middle
// of an operation runs nothing: the system marks the lock abandoned, and
// the next taker brings the board up.)
struct ThreadHolds {
  u32 count[kBoardCount] = {};
  ~ThreadHolds() { Release(); }
  void Release() {
    for (u32 b = 0; b < kBoardCount; ++b) {
      for (; count[b] != 0; --count[b]) {
        UnlockBoard(b);
        LeaveLockedCall(b);
      }
    }
  }
};

thread_local ThreadHolds t_holds;

}  // namespace

void ReleaseThreadHolds() { t_holds.Release(); }

}  // namespace gpbus

#if !defined(_WIN32)
// Board n's lock as every operation takes it (the wait ieee488_settimeout
// set, re-entrant, an abandoned lock obtained), held until the matching
// ieee488_unlockboard: the operations the thread calls meanwhile take it
// again, re-entrantly. A driver started afresh is found here first, so the
// lock taken is the new driver's; a hold that spans a driver restart fails
// the operations made under it, and ends with the release.
extern "C" uint32_t ieee488_lockboard(int board) {
  using namespace gpbus;
  EnsureOpen();
  if (board < 0 || board >= static_cast<int>(kBoardCount)) return kStatusTimeout;
  const u32 b = static_cast<u32>(board);
  if (g_boards[b].foreign_board < 0) PortLinkUp(b);
  if (!EnterLockedCall(b)) return kStatusTimeout;
  if (LockBoard(b) != 0) {
    LeaveLockedCall(b);
    return kStatusTimeout;
  }
  ++t_holds.count[b];
  return 0;
}

extern "C" void ieee488_unlockboard(int board) {
  using namespace gpbus;
  if (board < 0 || board >= static_cast<int>(kBoardCount)) return;
  const u32 b = static_cast<u32>(board);
  if (t_holds.count[b] == 0) return;
  --t_holds.count[b];
  UnlockBoard(b);
  LeaveLockedCall(b);
}
#endif
