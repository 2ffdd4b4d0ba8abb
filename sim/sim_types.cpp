#include "sim_types.h"

#include <cstdio>
#include <thread>

namespace gpbus::sim {

std::string HexText(u32 value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

u64 SystemClock::NowUs() const {
  using namespace std::chrono;
  return static_cast<u64>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::Pass(u64 us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

}  // namespace gpbus::sim
