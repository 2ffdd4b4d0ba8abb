// Board initialisation, for the frame's initialisation on demand.
#pragma once

#include "types.h"

namespace gpbus {

// ieee488_initialize(address, level) on board b (the library is open).
void InitializeBoard(u32 b, i32 address, i32 level);

}  // namespace gpbus
