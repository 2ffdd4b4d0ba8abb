// Byte-by-byte helpers of the block transfers on board b's chip, called
// with board b's lock held.
#pragma once

#include "types.h"

namespace gpbus {

// Waits for a byte through the port driver's single-byte read, one request
// a poll, and stores the data byte of every answer at place (only an
// answer that shows a byte or END counts). IEEE488_FLAGS takes the
// driver's new flags word. True, with status bit 8, after timeout_ms.
bool DriverReadByte(u32 b, u8* place);

// After the last byte of a board that is not controller in charge: up to
// 50 reads of interrupt status 1, gathered in IEEE488_FLAGS, until one
// shows the byte out. No time-out and no status of its own.
void PollByteOut(u32 b);

}  // namespace gpbus
