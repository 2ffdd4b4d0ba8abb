// One device request to a simulated bench as a front end (the socket
// daemon, the Wine kernel driver) receives it: the bench's own requests
// (portd/control.h) or the port driver's. taken holds the text one reader
// of the trace, report or dump reads in chunks (one a client connection).
#pragma once

#include <optional>
#include <string>

#include "board/bench.h"

namespace gpbus::sim {

bool ServeRequest(Bench& bench, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned,
                  std::optional<std::string>* taken);

}  // namespace gpbus::sim
