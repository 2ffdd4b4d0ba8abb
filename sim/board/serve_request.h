// One device request to a simulated bench as a front end (the socket
// daemon, the Wine kernel driver) receives it: the bench's own requests
// (portd/control.h) or the port driver's.
#pragma once

#include "board/bench.h"

namespace gpbus::sim {

bool ServeRequest(Bench& bench, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned);

}  // namespace gpbus::sim
