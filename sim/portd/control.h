// Requests of the simulated port driver beyond the library's own: they let
// tools and tests read the bench's bus trace and report. Their codes lie
// outside the range of the port driver's control codes.
#pragma once

#include <cstdint>

namespace gpbus::sim {

// Input: u32 offset. Output: up to the asked size of the text from that
// offset on; returned 0 at the end. The text is taken at offset 0, and the
// later chunks come from that copy, so one reader sees one text.
constexpr std::uint32_t kSimReadTrace = 0x47504201;
constexpr std::uint32_t kSimReadReport = 0x47504202;
// No input, no output.
constexpr std::uint32_t kSimClearTrace = 0x47504203;
// Input: u32 offset, u32 board. Output: as kSimReadTrace, of the Value
// Change Dump of that board's cable; the dump is made afresh at offset 0.
constexpr std::uint32_t kSimReadVcd = 0x47504204;
// As kSimReadTrace, and the trace is cleared when its text is taken (at
// offset 0): a reader that takes it again and again misses no line and
// sees none twice, however long the run.
constexpr std::uint32_t kSimTakeTrace = 0x47504205;

}  // namespace gpbus::sim
