// The block transfers' entry points inside the library: ieee488_tarray and
// ieee488_rarray on a board an enclosing frame holds (ieee488_dma2's inner
// transfers), each in a frame of its own, and the extended branch of the
// block transmit.
#pragma once

#include "types.h"

namespace gpbus {

u32 BlockSend(u32 b, const u8* data, u32 count, i32 eoi, u32* status_out);
u32 BlockReceive(u32 b, u8* buffer, u32 count, u32* count_out, u32* status_out);

// The extended board's framing of a block: the control word with END off,
// the block (less its last byte when eoi) through engine, then the last
// byte alone with END on. The engine is ExtendedTransmit; tests give their own.
using TransmitEngine = void (*)(u32 b, const u8* data, u32 count);
void ExtendedBlockSend(u32 b, const u8* data, u32 count, bool eoi, TransmitEngine engine);

}  // namespace gpbus
