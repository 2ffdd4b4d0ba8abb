// A query of the meter at address on the selected board: "MEAS?" sent,
// its answer entered. The answer, or the call that failed and its status
// ("send 8").
#pragma once

#include <string>

#include "gpbuslib.h"

namespace gpbus::test {

inline std::string QueryMeter(int address) {
  std::uint32_t status = 0xDEAD;
  char buffer[64] = {};
  std::uint32_t count = 0;
  if (ieee488_send(address, "MEAS?", 5, &status) != 0) return "send " + std::to_string(status);
  if (ieee488_enter(buffer, sizeof buffer, &count, address, &status) != 0) return "enter " + std::to_string(status);
  return std::string(buffer, count);
}

}  // namespace gpbus::test
