// The native controller's primitives on board b's chip, called with board
// b's lock held by the operation that runs them. Those that report a result
// return true when the operation must stop; the board's status word then
// holds why. With the port driver not open the waits and TakeControl
// succeed at once and GoToStandby returns, all without any access.
#pragma once

#include "frame/thread_slots.h"
#include "port/port_driver.h"
#include "types.h"

namespace gpbus {

// The byte waits (WaitOutput, WaitInput, DriverReadByte) count the board's
// time-out from the call's last progress, a wait that was satisfied (or
// the call's first wait), not from their own start: the requests a call
// makes between two waits count, so a port driver that answers slowly
// stretches a call no further than a device that answers slowly does,
// one time-out a step. After a wait of the call timed out, each clean-up
// wait has a short window of its own. WaitStart gives a wait's start,
// NoteProgress marks a satisfied one.
u32 WaitStart(u32 b);
void NoteProgress(u32 b);
// True when the wait that began at start (WaitStart) has run out: the
// board's time-out, or the short one after a time-out, has passed, or the
// driver failed; sets the status' 8 then.
bool WaitRunOut(u32 b, u32 start);

// Waits until the chip takes the next output byte (DO or CO); ERR or the
// board's time-out fail with status bit 8.
bool WaitOutput(u32 b);
// Waits until a byte or END has arrived; the time-out fails with bit 8.
bool WaitInput(u32 b);
// Asserts ATN unless it is asserted already; a byte that arrives meanwhile is dropped.
bool TakeControl(u32 b);
// Releases ATN when the board holds it.
void GoToStandby(u32 b);
// A read that stops at its count holds the talker off after its last byte,
// so that the next byte stays with the talker: HoldOffEach sets auxiliary
// register A (reg_a, the value in force) to hold off after every byte,
// before the last byte is read, and the reader notes it in the board's
// shared record (NoteInputHeldOff), since the next reader may be another
// program. ReleaseHeldByte finishes a hand-shake held that way (TakeControl
// does it once ATN is asserted, where the talker keeps its byte; so do the
// reads, IFC and the bring-up's reset), and does nothing when none is held.
// The record forgets the hold-off only once the release went out: a
// release the driver did not answer is tried again by whoever comes next.
void HoldOffEach(u32 b, u8 reg_a);
void ReleaseHeldByte(u32 b);
// Writes a byte to the command/data output register and waits until the
// chip takes it (a command while ATN is asserted, else data).
bool PutByte(u32 b, u8 byte);
// Three reads of the address status register: time for the chip to settle.
void SettleDelay(u32 b);
// The listen or talk address of a device (primary, or primary * 100 + secondary).
bool SendListenAddress(u32 b, i32 address);
bool SendTalkAddress(u32 b, i32 address);

// The same on the calling thread's current board, for code that drives the
// chip by hand outside an operation; the operations pass the board they hold.
inline bool WaitOutput() { return WaitOutput(CurrentBoard()); }
inline bool WaitInput() { return WaitInput(CurrentBoard()); }
inline void GoToStandby() { GoToStandby(CurrentBoard()); }
inline void ChipOut(u16 reg, u8 value) { ChipOut(CurrentBoard(), reg, value); }

}  // namespace gpbus
