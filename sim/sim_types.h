// Integer names and the clock shared by the simulated hardware.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace gpbus::sim {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;

// value in hexadecimal with at least digits digits: HexText(0x5, 2) is "0x05".
std::string HexText(u32 value, int digits);

// Simulated time in microseconds. Real in the daemon and the tools; in tests
// a virtual clock that moves only when told, so that slow and silent
// devices are fast and repeatable.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual u64 NowUs() const = 0;
  // Lets time pass while a simulated party waits: a real clock sleeps, a
  // virtual one jumps.
  virtual void Pass(u64 us) = 0;
};

class SystemClock final : public Clock {
 public:
  u64 NowUs() const override;
  void Pass(u64 us) override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::atomic<u64>* now) : now_(now) {}
  ManualClock() : now_(&own_) {}
  u64 NowUs() const override { return now_->load(std::memory_order_relaxed); }
  void Pass(u64 us) override { now_->fetch_add(us, std::memory_order_relaxed); }

 private:
  std::atomic<u64> own_{0};
  std::atomic<u64>* now_;
};

}  // namespace gpbus::sim
