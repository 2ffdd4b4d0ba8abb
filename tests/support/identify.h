// A device's identification as the tests ask for it: *IDN? sent with
// ieee488_send, the answer read with ieee488_enter on the current board.
#pragma once

#include <string>

#include "gpbuslib.h"

namespace gpbus::test {

// The answer without its end-of-string, or "send 8" / "enter 8": the call
// that failed and its status.
inline std::string Identify(int address) {
  uint32_t status = 0;
  if (ieee488_send(address, "*IDN?", 5, &status) != 0) return "send " + std::to_string(status);
  char buffer[64] = {};
  uint32_t count = 0;
  const uint32_t got = ieee488_enter(buffer, sizeof buffer, &count, address, &status);
  if ((got & ~GPBUS_STATUS_END) != 0) return "enter " + std::to_string(got);
  return std::string(buffer, count);
}

}  // namespace gpbus::test
