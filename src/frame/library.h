// The frame every exported operation runs in: opening the process-wide
// resources, the board locks, the busy wait and process detach.
#pragma once

#include "frame/board_state.h"
#include "types.h"

namespace gpbus {

// Opens the process-wide resources unless that is done: EnsureOpen's first call.
void OpenLibrary();

// Opens the process-wide resources on the first call; later calls return at
// once. The body runs exactly once even when many threads call together, and
// none of them goes on before it has finished.
inline void EnsureOpen() {
  if (!g_process.opened.load(std::memory_order_acquire)) OpenLibrary();
}

// Initialises board b as system controller with own address 21 when it
// never was initialised (the library is open). Every bus operation's frame
// starts so.
void EnsureInitialised(u32 b);

// Board b's link has connected to the driver that scope names: when it is
// another than before, every native board is brought up again on its next
// operation and the board locks are opened again (their names and records
// belong to a driver).
void NotePortDriverScope(u32 b, const char* scope);

// Opens and closes the four board locks.
void OpenBoardLocks();
void CloseBoardLocks();

// A call that takes a board lock runs between these two: the board locks
// are opened again only while no call holds one (re-entrant).
void EnterLockedCall();
void LeaveLockedCall();

// Process-detach clean-up: the driver handle, the board locks and the foreign library.
void CloseLibrary();

// The name of board n's lock: "ZAN488MUTEX<n>", joined by a dot to the port
// driver's scope (platform::DeviceScope) where it has one, so that the
// programs on one driver share each board's lock and record and programs on
// different drivers share nothing. The library's locks are named with the
// scope of the driver it opened. False when out is too small.
bool BoardLockName(u32 n, const char* scope, char* out, u32 size);

// Takes board b's lock, waiting at most its lock_wait_ms: 0 when the caller
// now holds it (an abandoned lock counts as obtained), 8 when not.
u32 LockBoard(u32 b);
// Releases board b's lock, then busy-waits the configured DELAY.
void UnlockBoard(u32 b);

// Spins until ms milliseconds have passed on the fine clock: never less,
// and no more than one reading of the clock longer.
void BusyWaitMs(u32 ms);

// Returns every record to its value at load and forgets that the library was
// opened, so that one process can run many library lifetimes (tests).
void ResetLibraryState();

}  // namespace gpbus
