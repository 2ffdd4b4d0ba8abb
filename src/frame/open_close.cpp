// Opening the process-wide resources on first use, and releasing them at
// process detach.
#include <cstdio>
#include <mutex>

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

void OpenBoardLocks() {
  platform::DeviceScope(kPortDeviceName, g_process.lock_scope, sizeof g_process.lock_scope);
  for (u32 b = 0; b < kBoardCount; ++b) {
    char name[64];
    // Not checked here: a failed lock makes every later LockBoard give 8.
    g_process.board_mutex[b] = BoardLockName(b, g_process.lock_scope, name, sizeof name) ? platform::LockOpen(name) : nullptr;
  }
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

void OpenLibrary() {
  std::lock_guard<std::recursive_mutex> guard(g_open_mutex);
  if (g_process.opened.load(std::memory_order_relaxed) || g_open_in_progress) return;
  g_open_in_progress = true;
  OpenBody();
  g_open_in_progress = false;
  g_process.opened.store(true, std::memory_order_release);
}

void EnsureInitialised(u32 b) {
  if (g_boards[b].initialised == 0) InitializeOnDemand(b, 21, 0);
}

void CloseLibrary() {
  ClosePortDriver();
  for (platform::LockHandle& lock : g_process.board_mutex) {
    platform::LockClose(lock);
    lock = nullptr;
  }
  g_process.lock_scope[0] = '\0';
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
  g_process.wait_cancel.store(false, std::memory_order_relaxed);
  g_process.settings = ProcessSettings{};
  g_process.opened.store(false, std::memory_order_release);
}

}  // namespace gpbus
