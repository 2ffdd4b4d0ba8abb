// Board initialisation, for the frame's initialisation on demand.
#pragma once

#include "types.h"

namespace gpbus {

// ieee488_initialize(address, level) on board b (the library is open), made
// on a process's first operation on b: a native board that another process
// sharing it has brought up is taken as that process left it, untouched.
void InitializeOnDemand(u32 b, i32 address, i32 level);

// Brings native board b up again, as its last bring-up did (21 as system
// controller when there was none), whatever another process's record says:
// the caller found b's lock abandoned (b's lock held).
void BringUpAfterDeath(u32 b);

}  // namespace gpbus
