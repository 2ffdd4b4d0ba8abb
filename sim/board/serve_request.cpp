#include "board/serve_request.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "portd/control.h"

namespace gpbus::sim {
namespace {

// Chunks of the trace, the report or a cable's Value Change Dump, from the
// text taken for this reader at offset 0; the trace cleared; or the count
// of requests served. A reader that asks for a later chunk without having
// taken a text gets it from the text as it stands then.
bool SimRequest(Bench& bench, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned,
                std::optional<std::string>* taken) {
  if (code == kSimClearTrace) {
    bench.ClearTrace();
    return true;
  }
  if (code == kSimReadTime) {
    if (out_size < 8) return false;
    const u64 now = bench.NowNs();
    std::memcpy(out, &now, 8);
    *returned = 8;
    return true;
  }
  if (code == kSimReadRequestCount) {
    if (out_size < 4) return false;
    const u32 count = bench.requests();
    std::memcpy(out, &count, 4);
    *returned = 4;
    return true;
  }
  if (code != kSimReadTrace && code != kSimTakeTrace && code != kSimReadReport && code != kSimReadVcd) return false;
  if (in_size < 4) return false;
  u32 offset = 0;
  std::memcpy(&offset, in, 4);
  if (offset == 0 || !taken->has_value()) {
    if (code == kSimReadVcd) {
      u32 board = 0;
      u64 from_ns = 0;
      if (in_size < 8) return false;
      std::memcpy(&board, static_cast<const unsigned char*>(in) + 4, 4);
      if (in_size >= 16) std::memcpy(&from_ns, static_cast<const unsigned char*>(in) + 8, 8);
      *taken = bench.VcdText(static_cast<int>(board), from_ns);  // a dump can run to megabytes: made once
    } else if (code == kSimTakeTrace && offset == 0) {
      *taken = bench.TakeTrace();
    } else {
      *taken = code == kSimReadReport ? bench.Report() : bench.TraceText();
    }
  }
  const std::string& text = taken->value();
  if (offset < text.size()) {
    *returned = static_cast<u32>(std::min<std::size_t>(out_size, text.size() - offset));
    std::memcpy(out, text.data() + offset, *returned);
  }
  return true;
}

}  // namespace

bool ServeRequest(Bench& bench, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned,
                  std::optional<std::string>* taken) {
  *returned = 0;
  if (IsSimRequest(code)) return SimRequest(bench, code, in, in_size, out, out_size, returned, taken);
  return bench.Request(code, in, in_size, out, out_size, returned);
}

}  // namespace gpbus::sim
