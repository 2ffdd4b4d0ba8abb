// Requests of the simulated port driver beyond the library's own: they let
// tools and tests read the bench's bus trace and report. Their codes lie
// outside the range of the port driver's control codes, and are buffered
// requests (low two bits 0), so the Wine kernel driver serves them too.
#pragma once

#include <cstdint>

namespace gpbus::sim {

// Input: u32 offset. Output: up to the asked size of the text from that
// offset on; returned 0 at the end. The text is taken at offset 0, and the
// later chunks come from that copy, so one reader sees one text.
constexpr std::uint32_t kSimReadTrace = 0x47504200;
constexpr std::uint32_t kSimReadReport = 0x47504204;
// No input, no output.
constexpr std::uint32_t kSimClearTrace = 0x47504208;
// No input. Output: u32, the port driver's requests the bench has served
// (the bench's own requests not counted), for counting an operation's
// round trips from outside the library.
constexpr std::uint32_t kSimReadRequestCount = 0x4750420C;
// Input: u32 offset, u32 board, and optionally a u64 time (ns of the
// bench's clock, kSimReadTime's). Output: as kSimReadTrace, of the Value
// Change Dump of that board's cable, from that time on; the dump is made
// afresh at offset 0.
constexpr std::uint32_t kSimReadVcd = 0x47504210;
// No input. Output: u64, the bench's clock now in ns, where a dump of what
// a program does from now on starts.
constexpr std::uint32_t kSimReadTime = 0x47504218;
// As kSimReadTrace, and the trace is cleared when its text is taken (at
// offset 0): a reader that takes it again and again misses no line and
// sees none twice, however long the run.
constexpr std::uint32_t kSimTakeTrace = 0x47504214;

// The device type (high 16 bits) of the codes above.
constexpr std::uint32_t kSimDeviceType = 0x4750;
constexpr bool IsSimRequest(std::uint32_t code) { return (code >> 16) == kSimDeviceType; }

}  // namespace gpbus::sim
