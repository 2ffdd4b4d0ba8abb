// The frame every exported operation runs in: opening the process-wide
// resources, the board locks, the busy wait and process detach.
#pragma once

#include <atomic>

#include "frame/board_state.h"
#include "types.h"

namespace gpbus {

// Opens the process-wide resources unless that is done: EnsureOpen's first
// call. Its start-up probes wait at most allowance_ms in all for the board
// locks other programs hold (kOpenAllowsLockWait: the opening thread's
// board's lock wait, the wait the call that opens it takes for its own lock).
constexpr u32 kOpenAllowsLockWait = 0xFFFFFFFF;
void OpenLibrary(u32 allowance_ms);

// Opens the process-wide resources on the first call; later calls return at
// once. The body runs exactly once even when many threads call together, and
// none of them goes on before it has finished.
inline void EnsureOpen() {
  if (!g_process.opened.load(std::memory_order_acquire)) OpenLibrary(kOpenAllowsLockWait);
}
// The same for a call that allows another wait than its board's lock wait
// (ieee488_settimeout, which sets it).
inline void EnsureOpenWithin(u32 allowance_ms) {
  if (!g_process.opened.load(std::memory_order_acquire)) OpenLibrary(allowance_ms);
}

// Initialises board b as system controller with own address 21 when it
// never was initialised (the library is open). Every bus operation's frame
// starts so. True when it made a bring-up.
bool EnsureInitialised(u32 b);

// A link has connected to the driver that scope names: when it is another
// than before, every native board is brought up again on its next
// operation, and each board's lock is opened again under the new names
// (names and records belong to a driver) by that board's next call.
// Returns the driver generation the link belongs to.
u32 NotePortDriverScope(const char* scope);

// Opens and closes the four board locks.
void OpenBoardLocks();
void CloseBoardLocks();

// A call that takes board b's lock (or a hold of it, ieee488_lockboard)
// runs between these two (re-entrant; the fast path is below). Board b's lock is opened again
// under the current driver's names here, once no thread of this process
// holds or waits on the old one; EnterLockedCall is false when it cannot
// be (the calling thread, or another, still holds the old lock: a hold
// across a driver restart ends as a failure), and the call is refused.
// What the threads of this process do with board b's lock handle: every
// call that takes the lock, and every hold of it, counts itself in users
// for its whole length; the handle is closed and opened again (under the
// names of a new driver) only while users is kReopening, taken from 0, so
// that no thread waits on, holds or releases a handle being closed. A
// count, not a mutex: a call pays one exchange.
struct BoardLockUse {
  std::atomic<i32> users{0};
  std::atomic<u32> generation{0};  // the driver generation whose names the handle carries
};
constexpr i32 kReopening = -1;
extern BoardLockUse g_lock_use[kBoardCount];
// How deep the calling thread is in calls and holds of each board.
extern thread_local u32 t_lock_depth[kBoardCount];
// EnterLockedCall's way when the handle is stale or being opened again, or
// the thread is in a call of the board already.
bool EnterLockedCallSlowly(u32 b);

inline bool EnterLockedCall(u32 b) {
  BoardLockUse& use = g_lock_use[b];
  if (t_lock_depth[b] == 0 && use.generation.load(std::memory_order_relaxed) ==
                                  g_process.driver_generation.load(std::memory_order_relaxed)) {
    i32 n = use.users.load(std::memory_order_relaxed);
    if (n != kReopening && use.users.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) {
      t_lock_depth[b] = 1;
      return true;
    }
  }
  return EnterLockedCallSlowly(b);
}

inline void LeaveLockedCall(u32 b) {
  if (--t_lock_depth[b] == 0) g_lock_use[b].users.fetch_sub(1, std::memory_order_release);
}

// Process-detach clean-up: the driver handle, the board locks and the foreign library.
void CloseLibrary();
// The same at the library's unload (the process ends, or the program
// unloads it): what the calling thread holds through ieee488_lockboard is
// released first; a lock another thread still holds stays mapped, so that
// the system can mark it abandoned when that thread ends, and a link in
// use stays open.
void UnloadLibrary();
// Releases what the calling thread holds through ieee488_lockboard
// (ops/lock_board.cpp).
void ReleaseThreadHolds();

// The name of board n's lock: "ZAN488MUTEX<n>", joined by a dot to the port
// driver's scope (platform::DeviceScope) where it has one, so that the
// programs on one driver share each board's lock and record and programs on
// different drivers share nothing. The library's locks are named with the
// scope of the driver it opened. False when out is too small.
bool BoardLockName(u32 n, const char* scope, char* out, u32 size);
constexpr char kBoardLockPrefix[] = "ZAN488MUTEX";

// Spins until ms milliseconds have passed on the fine clock: never less,
// and no more than one reading of the clock longer.
void BusyWaitMs(u32 ms);

// Takes board b's lock, waiting at most its lock_wait_ms: 0 when the caller
// now holds it (an abandoned lock counts as obtained), 8 when not.
u32 LockBoard(u32 b);
// The same within wait_ms: true when the caller now holds it.
bool LockBoardWithin(u32 b, u32 wait_ms);
// Releases board b's lock, then busy-waits the configured DELAY.
inline void UnlockBoard(u32 b) {
  platform::LockRelease(g_process.board_mutex[b]);
  if (g_process.settings.unlock_delay_ms != 0) BusyWaitMs(g_process.settings.unlock_delay_ms);
}


// Returns every record to its value at load and forgets that the library was
// opened, so that one process can run many library lifetimes (tests).
void ResetLibraryState();

}  // namespace gpbus
