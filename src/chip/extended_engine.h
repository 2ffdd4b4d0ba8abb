// The extended board's transmit and receive engines, which block transfers in extended mode call.
#pragma once

#include "types.h"

namespace gpbus {

void ExtendedTransmit(u32 b, const u8* data, u32 count);
u32 ExtendedReceive(u32 b, u8* buffer, u32 count);

}  // namespace gpbus
