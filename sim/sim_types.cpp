#include "sim_types.h"

#include <thread>

namespace gpbus::sim {

u64 SystemClock::NowUs() const {
  using namespace std::chrono;
  return static_cast<u64>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::Pass(u64 us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

}  // namespace gpbus::sim
