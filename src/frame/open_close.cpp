// Opening the process-wide resources on first use, and releasing them at
// process detach.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "config/discovery.h"
#include "foreign/foreign_api.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "ops/initialize.h"
#include "platform/platform.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

// Recursive, so that a call into the library from inside the body (on the
// opening thread) finds the body under way and returns instead of blocking.
std::recursive_mutex g_open_mutex;
bool g_open_in_progress = false;

// Held shared by every call that takes a board lock, for the whole call; the
// locks are reopened only under it exclusively, so that no thread waits on
// or releases a handle being closed.
std::shared_mutex g_locked_calls;
// The board locks still belong to a driver that was replaced: reopened when
// no call holds one (g_open_mutex).
std::atomic<bool> g_locks_stale{false};
// How deep the calling thread is in calls that hold g_locked_calls.
thread_local u32 t_locked_calls = 0;

// With g_open_mutex held.
void ReopenBoardLocksIfQuiet() {
  std::unique_lock<std::shared_mutex> quiet(g_locked_calls, std::try_to_lock);
  if (!quiet.owns_lock()) return;
  CloseBoardLocks();
  OpenBoardLocks();
  g_locks_stale.store(false, std::memory_order_relaxed);
}

void OpenBody() {
  g_process.wait_cancel.store(false, std::memory_order_relaxed);
  g_thread_slots.slots[0].board.store(0, std::memory_order_relaxed);
  OpenPortDriver();
  OpenBoardLocks();  // named after the driver just opened
  // The probes go out on the opening thread's board (board 0: no thread has
  // selected another before the library is open).
  const u32 caller = CurrentBoard();
  DiscoverBoards(caller);
  for (u32 n = 0; n < kBoardCount; ++n) g_boards[n].has_fifo = StartupProbeFifoChip(caller, n) ? 1 : 0;
}

}  // namespace

bool BoardLockName(u32 n, const char* scope, char* out, u32 size) {
  const int len = scope[0] == '\0' ? std::snprintf(out, size, "ZAN488MUTEX%u", static_cast<unsigned>(n))
                                    : std::snprintf(out, size, "ZAN488MUTEX%u.%s", static_cast<unsigned>(n), scope);
  return len > 0 && static_cast<u32>(len) < size;
}

// Named after the driver the links lead to (g_process.driver_scope).
void OpenBoardLocks() {
  for (u32 b = 0; b < kBoardCount; ++b) {
    char name[64];
    // Not checked here: a failed lock makes every later LockBoard give 8.
    g_process.board_mutex[b] =
        BoardLockName(b, g_process.driver_scope, name, sizeof name) ? platform::LockOpen(name) : nullptr;
  }
}

void CloseBoardLocks() {
  for (platform::LockHandle& lock : g_process.board_mutex) {
    platform::LockClose(lock);
    lock = nullptr;
  }
}

void EnterLockedCall() {
  // Taken once per thread: a call inside a held board (ieee488_lockboard,
  // dma2 around tarray) holds it already, and taking it again after a
  // board lock would invert their order.
  if (t_locked_calls++ != 0) return;
  if (g_locks_stale.load(std::memory_order_relaxed)) {
    // Retried by every call that finds no other call under way.
    std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
    if (g_locks_stale.load(std::memory_order_relaxed)) ReopenBoardLocksIfQuiet();
  }
  g_locked_calls.lock_shared();
}

void LeaveLockedCall() {
  if (--t_locked_calls == 0) g_locked_calls.unlock_shared();
}

void NotePortDriverScope(u32 b, const char* scope) {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  if (std::strcmp(scope, g_process.driver_scope) == 0) return;
  // A driver started afresh: its boards know nothing of what the old one's
  // did, and the other boards' links still lead to the old one.
  std::snprintf(g_process.driver_scope, sizeof g_process.driver_scope, "%s", scope);
  ClosePortLinksBut(b);
  g_process.driver_generation.fetch_add(1, std::memory_order_relaxed);
  g_locks_stale.store(true, std::memory_order_relaxed);
  ReopenBoardLocksIfQuiet();
}

void OpenLibrary() {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  if (g_process.opened.load(std::memory_order_relaxed) || g_open_in_progress) return;
  g_open_in_progress = true;
  OpenBody();
  g_open_in_progress = false;
  g_process.opened.store(true, std::memory_order_release);
}

void EnsureInitialised(u32 b) {
  const BoardState& board = g_boards[b];
  const bool current = board.driver_generation == g_process.driver_generation.load(std::memory_order_relaxed);
  if (board.initialised == 0 || (!current && board.foreign_board < 0)) InitializeOnDemand(b, 21, 0);
}

void CloseLibrary() {
  ClosePortDriver();
  CloseBoardLocks();
  UnloadForeignLibrary();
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
  g_locks_stale.store(false, std::memory_order_relaxed);
  g_process.wait_cancel.store(false, std::memory_order_relaxed);
  g_process.settings = ProcessSettings{};
  g_process.opened.store(false, std::memory_order_release);
}

}  // namespace gpbus
