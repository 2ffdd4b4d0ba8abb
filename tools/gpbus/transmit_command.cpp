// gpbus transmit TEXT: runs a command text on the current board.
#include <cstdint>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

int Transmit(Session&, const Args& args) {
  const std::string& text = args[0];
  std::uint32_t status = 0;
  ieee488_transmit(text.c_str(), static_cast<std::uint32_t>(text.size()), &status);
  return StatusResult(status);
}

constexpr Command kCommands[] = {
    {"transmit", "TEXT", "runs a command text, e.g. transmit \"MTA LISTEN 5 DATA '*IDN?' END\"", 1, 1,
     Transmit},
};

}  // namespace

std::span<const Command> TransmitCommands() { return kCommands; }

}  // namespace gpbus::tool
