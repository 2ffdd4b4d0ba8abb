// Opening the process-wide resources on first use, and releasing them at
// process detach.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/discovery.h"
#include "foreign/foreign_api.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/shared_board.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "ops/initialize.h"
#include "platform/platform.h"
#include "port/port_driver.h"

namespace gpbus {

BoardLockUse g_lock_use[kBoardCount];
thread_local u32 t_lock_depth[kBoardCount] = {};

namespace {

// Recursive, so that a call into the library from inside the body (on the
// opening thread) finds the body under way and returns instead of blocking.
std::recursive_mutex g_open_mutex;
bool g_open_in_progress = false;

// Board b's handle for this process alone, when nobody uses it.
bool TakeQuiet(BoardLockUse& use) {
  i32 none = 0;
  return use.users.compare_exchange_strong(none, kReopening, std::memory_order_acquire);
}
void LeaveQuiet(BoardLockUse& use) { use.users.store(0, std::memory_order_release); }

void JoinUsers(BoardLockUse& use) {
  for (;;) {
    i32 n = use.users.load(std::memory_order_relaxed);
    if (n == kReopening) {
      std::this_thread::yield();  // another thread opens the lock again: a moment
      continue;
    }
    if (use.users.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return;
  }
}

bool Stale(u32 b) {
  return g_lock_use[b].generation.load(std::memory_order_relaxed) !=
         g_process.driver_generation.load(std::memory_order_relaxed);
}

platform::LockHandle OpenBoardLock(u32 b) {
  char name[64];
  // Not checked here: a failed lock makes every later LockBoard give 8.
  return BoardLockName(b, g_process.driver_scope, name, sizeof name) ? platform::LockOpen(name) : nullptr;
}

// With b's handle quiet (TakeQuiet): b's lock under the names of the driver
// the process knows now, and b's link to that driver.
void ReopenBoardLock(u32 b) {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  const u32 generation = g_process.driver_generation.load(std::memory_order_relaxed);
  platform::LockClose(g_process.board_mutex[b]);
  g_process.board_mutex[b] = OpenBoardLock(b);
  g_lock_use[b].generation.store(generation, std::memory_order_relaxed);
  RefreshPortLink(b, generation);
}

void OpenBody(u32 allowance_ms) {
  g_process.wait_cancel.store(false, std::memory_order_relaxed);
  g_thread_slots.slots[0].board.store(0, std::memory_order_relaxed);
  // What the opening call allows: its probes' waits for other programs'
  // locks, and the driver's first answer.
  const u32 allowed = allowance_ms != kOpenAllowsLockWait ? allowance_ms : g_boards[CurrentBoard()].lock_wait_ms;
  AllowStartupProbes(allowed);
  OpenPortDriver(allowed);
  // Locks of drivers and programs long gone, which a program killed while
  // it was a lock's last user left behind, go first.
  platform::LockReclaimUnused(kBoardLockPrefix);
  OpenBoardLocks();  // named after the driver just opened
  // The probes go out on the opening thread's board (board 0: no thread has
  // selected another before the library is open).
  const u32 caller = CurrentBoard();
  DiscoverBoards(caller);
  for (u32 n = 0; n < kBoardCount; ++n) g_boards[n].has_fifo = StartupProbeFifoChip(caller, n) ? 1 : 0;
}

}  // namespace

bool BoardLockName(u32 n, const char* scope, char* out, u32 size) {
  const int len = scope[0] == '\0' ? std::snprintf(out, size, "%s%u", kBoardLockPrefix, static_cast<unsigned>(n))
                                    : std::snprintf(out, size, "%s%u.%s", kBoardLockPrefix, static_cast<unsigned>(n), scope);
  return len > 0 && static_cast<u32>(len) < size;
}

// Named after the driver the links lead to (g_process.driver_scope).
void OpenBoardLocks() {
  for (u32 b = 0; b < kBoardCount; ++b) {
    g_process.board_mutex[b] = OpenBoardLock(b);
    g_lock_use[b].generation.store(g_process.driver_generation.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
  }
}

void CloseBoardLocks() {
  for (platform::LockHandle& lock : g_process.board_mutex) {
    platform::LockClose(lock);
    lock = nullptr;
  }
}

bool EnterLockedCallSlowly(u32 b) {
  BoardLockUse& use = g_lock_use[b];
  if (t_lock_depth[b] != 0) {
    // Inside a call or a hold of b, which keeps the handle it took.
    if (Stale(b)) return false;
    ++t_lock_depth[b];
    return true;
  }
  if (Stale(b)) {
    if (!TakeQuiet(use)) return false;
    if (Stale(b)) ReopenBoardLock(b);
    LeaveQuiet(use);
  }
  JoinUsers(use);
  t_lock_depth[b] = 1;
  return true;
}

u32 NotePortDriverScope(const char* scope) {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  if (std::strcmp(scope, g_process.driver_scope) != 0) {
    // A driver started afresh: its boards know nothing of what the old one's
    // did. The other boards' links and locks follow on their next calls.
    std::snprintf(g_process.driver_scope, sizeof g_process.driver_scope, "%s", scope);
    g_process.driver_generation.fetch_add(1, std::memory_order_relaxed);
  }
  return g_process.driver_generation.load(std::memory_order_relaxed);
}

void OpenLibrary(u32 allowance_ms) {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  if (g_process.opened.load(std::memory_order_relaxed) || g_open_in_progress) return;
  g_open_in_progress = true;
  OpenBody(allowance_ms);
  g_open_in_progress = false;
  g_process.opened.store(true, std::memory_order_release);
}

bool EnsureInitialised(u32 b) {
  const BoardState& board = g_boards[b];
  const bool current = board.driver_generation == g_process.driver_generation.load(std::memory_order_relaxed);
  if (board.initialised != 0 && (current || board.foreign_board >= 0)) return false;
  InitializeOnDemand(b, 21, 0);
  return true;
}

void CloseLibrary() {
  ClosePortDriver(true);
  CloseBoardLocks();
  UnloadForeignLibrary();
}

void UnloadLibrary() {
  ReleaseThreadHolds();
  // A board another thread is in a call on keeps its lock mapped (the
  // system marks the lock abandoned when that thread ends) and the foreign
  // library loaded; its link is closed only between two of its requests.
  bool quiet = true;
  for (u32 b = 0; b < kBoardCount; ++b) {
    if (!TakeQuiet(g_lock_use[b])) {
      quiet = false;
      continue;
    }
    platform::LockClose(g_process.board_mutex[b]);
    g_process.board_mutex[b] = nullptr;
    LeaveQuiet(g_lock_use[b]);
  }
  ClosePortDriver(false);
  if (quiet) UnloadForeignLibrary();
}

void ResetLibraryState() {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  CloseLibrary();
  for (u32 b = 0; b < kBoardCount; ++b) {
    g_boards[b] = InitialBoardState(b);
    IEEE488_FLAGS[b] = 0;
    IEEE488_RARRTCSE[b] = 0;
    IEEE488_RARRHOLDOFF[b] = 0;
  }
  ClearThreadSlots();
  g_process.configured = false;
  g_process.driver_scope[0] = '\0';
  g_process.driver_generation.store(0, std::memory_order_relaxed);
  ForgetOwnBoardRecords();
  g_process.wait_cancel.store(false, std::memory_order_relaxed);
  g_process.settings = ProcessSettings{};
  g_process.opened.store(false, std::memory_order_release);
}

}  // namespace gpbus
