// The extended board's transmit and receive engines on the extension
// register block (chip/extension_registers.h). The block transfers call
// them for board b with b's lock held and the extension control word
// written; both return at once when the port driver is not open.
#pragma once

#include "types.h"

namespace gpbus {

// Sends count bytes (count may be 0) through the extension FIFO, words in
// bursts while the board sends, an odd last byte in a single-byte phase;
// after a halt the bytes still held are wound back and sent again. Adds the
// bytes sent to block_total; sets status 2 when nothing of the block
// transmit went out, 8 on a time-out or when the listener is gone.
void ExtendedTransmit(u32 b, const u8* data, u32 count);

// Receives up to count bytes (count >= 1, status 0) into buffer, chunk by
// chunk through the extension FIFO; returns the bytes stored. Sets status
// 0x20 when END ended it, 2 when nothing came, 8 on a time-out.
u32 ExtendedReceive(u32 b, u8* buffer, u32 count);

// The bytes still in the FIFO while transmitting, and the bytes waiting in
// it while receiving, found by a binary search over the level threshold
// (parameter 1, parameter 3), exact at every depth from 2 to 1024; 0 when
// the port driver is not open.
i32 TxFifoLevel(u32 b);
i32 RxFifoLevel(u32 b);

}  // namespace gpbus
