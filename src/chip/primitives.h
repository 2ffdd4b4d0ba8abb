// The native controller's primitives on the calling thread's current board,
// called with the board lock held. Those that report a result return true
// when the operation must stop; the board's status word then holds why.
#pragma once

#include "types.h"

namespace gpbus {

// Register reg of the current board's chip (port_base + reg * io_step, in 16 bits).
u8 ChipIn(u16 reg);
void ChipOut(u16 reg, u8 value);

// Waits until the chip takes the next output byte (DO or CO); ERR or the
// board's time-out fail with status bit 8.
bool WaitOutput();
// Waits until a byte or END has arrived; the time-out fails with bit 8.
bool WaitInput();
// Asserts ATN unless it is asserted already; a byte that arrives meanwhile is dropped.
bool TakeControl();
// Releases ATN when the board holds it.
void GoToStandby();
// Three reads of the address status register: time for the chip to settle.
void SettleDelay();
// The listen or talk address of a device (primary, or primary * 100 + secondary).
bool SendListenAddress(u32 board, i32 address);
bool SendTalkAddress(u32 board, i32 address);

}  // namespace gpbus
