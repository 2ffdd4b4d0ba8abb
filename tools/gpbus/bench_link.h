// The port driver the tool runs on, and the simulated bench's own requests
// (the trace, the report and a cable's Value Change Dump) when the driver
// is one. On POSIX, with no
// driver answering (or with --bench), the tool serves a private simulated
// bench for the one command; on Windows it uses the driver at
// \\.\ZanPortDev (the simulated bench's kernel driver under Wine).
#pragma once

#include <cstdint>
#include <string>

#include "tool.h"

namespace gpbus::tool {

// Finds the driver or starts the private bench, and says on standard error
// what the command runs on; sets session.simulated. Returns kExitOk, or
// kExitBench after printing why no bench could be had.
int ConnectBench(const std::string& bench_file, Session& session);
// The text of a simulated bench's request (portd/control.h); false when the
// driver is not a simulated bench.
bool ReadBenchText(unsigned code, std::string* text);
// The Value Change Dump of board's cable, from the time MarkBenchTime
// noted on when it did; false as ReadBenchText.
bool ReadBenchVcd(int board, std::string* text);
// Notes the bench's time now: a later dump shows what came after it alone
// (on a bench other programs share, this run's part).
void MarkBenchTime();
// Stops the private bench; safe from any thread, once.
void DisconnectBench();
// Every wait of the tool's own requests to the driver is bounded by ms.
void BoundBenchRequests(std::uint32_t ms);

}  // namespace gpbus::tool
