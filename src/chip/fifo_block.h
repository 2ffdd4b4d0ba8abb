// The FIFO board's block transfers: the chip's block registers programmed
// around the port driver's block write and block read requests, the first
// and last bytes by programmed transfer. Each works on board b, whose lock
// the caller holds, at fixed offsets from its port_base, and returns the
// block's status (0, 8, and for a read 0x20); the board's status word is
// touched only by the waits it makes.
#pragma once

#include "types.h"

namespace gpbus {

// Sends count bytes (at least 1) from data; eoi: the last byte goes with END.
u32 FifoBlockWrite(u32 b, const u8* data, u32 count, bool eoi);

// Receives at most count bytes (at least 4) into buffer; *stored gets the
// bytes stored there, never more than count.
u32 FifoBlockRead(u32 b, u8* buffer, u32 count, u32* stored);

}  // namespace gpbus
