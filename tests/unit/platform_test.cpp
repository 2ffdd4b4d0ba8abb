// The operating-system seam: named locks across threads and processes, the
// tick count, and the virtual clock in its fine and coarse modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "frame/library.h"
#include "platform/platform.h"
#include "support/child_process.h"

namespace gpbus::test {
namespace {

using platform::LockWaitResult;

std::string UniqueLockName(const char* stem) {
  static int n = 0;
  return std::string("GPBUSTEST_") + stem + "_" + std::to_string(++n) + "_" +
         std::to_string(platform::ThreadId());
}

LockWaitResult WaitFromOtherThread(platform::LockHandle lock, std::uint32_t ms) {
  LockWaitResult result = LockWaitResult::kFailed;
  std::thread t([&] {
    result = platform::LockWait(lock, ms);
    if (result == LockWaitResult::kObtained || result == LockWaitResult::kAbandoned) {
      platform::LockRelease(lock);
    }
  });
  t.join();
  return result;
}

TEST(PlatformLock, OwnerCanTakeItAgainAndEachTakeNeedsItsRelease) {
  platform::LockHandle lock = platform::LockOpen(UniqueLockName("reentrant").c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(platform::LockWait(lock, 100), LockWaitResult::kObtained);
  ASSERT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained);
  platform::LockRelease(lock);
  EXPECT_EQ(WaitFromOtherThread(lock, 20), LockWaitResult::kTimedOut);
  platform::LockRelease(lock);
  EXPECT_EQ(WaitFromOtherThread(lock, 20), LockWaitResult::kObtained);
  platform::LockClose(lock);
}

TEST(PlatformLock, SameNameIsOneLockAndOtherNamesAreNot) {
  const std::string name = UniqueLockName("shared");
  platform::LockHandle a = platform::LockOpen(name.c_str());
  platform::LockHandle b = platform::LockOpen(name.c_str());
  platform::LockHandle other = platform::LockOpen((name + "x").c_str());
  ASSERT_EQ(platform::LockWait(a, 0), LockWaitResult::kObtained);
  EXPECT_EQ(WaitFromOtherThread(b, 20), LockWaitResult::kTimedOut);
  EXPECT_EQ(WaitFromOtherThread(other, 20), LockWaitResult::kObtained);
  platform::LockRelease(a);
  platform::LockClose(a);
  platform::LockClose(b);
  platform::LockClose(other);
}

TEST(PlatformLock, ExclusiveAcrossProcessesAndAbandonedWhenTheOwnerExits) {
  const std::string name = UniqueLockName("process");
  const std::string marker = TempPath("gpbus-lock-marker");
  std::remove(marker.c_str());
  platform::LockHandle lock = platform::LockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(RunSelf({"--hold-lock", name, "1500", marker}, false), 0);
  for (int i = 0; i < 10000 && !FileExists(marker); ++i) platform::SleepMs(1);
  ASSERT_TRUE(FileExists(marker)) << "the helper process did not take the lock";
  EXPECT_EQ(platform::LockWait(lock, 50), LockWaitResult::kTimedOut);
  EXPECT_EQ(platform::LockWait(lock, 20000), LockWaitResult::kAbandoned);
  platform::LockRelease(lock);
  WaitForChildren();
  std::remove(marker.c_str());
  EXPECT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained) << "consistent again";
  platform::LockRelease(lock);
  platform::LockClose(lock);
}

TEST(PlatformLock, NoLockFails) {
  EXPECT_EQ(platform::LockWait(nullptr, 0), LockWaitResult::kFailed);
}

TEST(PlatformClock, TickCountAdvancesInMilliseconds) {
  const std::uint32_t start = platform::TickCount();
  platform::SleepMs(100);
  const std::uint32_t passed = platform::TickCount() - start;
  // Milliseconds, not seconds or microseconds; Wine's count moves in steps of about 16.
  EXPECT_GE(passed, 50u);
  EXPECT_LT(passed, 5000u);
}

// Installs a virtual clock for the life of the object.
class ClockInstalled {
 public:
  explicit ClockInstalled(platform::VirtualClock* clock) { platform::InstallVirtualClock(clock); }
  ~ClockInstalled() { platform::InstallVirtualClock(nullptr); }
  ClockInstalled(const ClockInstalled&) = delete;
  ClockInstalled& operator=(const ClockInstalled&) = delete;
};

TEST(PlatformClock, VirtualClockWrapsAt32Bits) {
  platform::VirtualClock clock;
  clock.read_cost_us = 0;
  clock.now_us = 0xFFFFFFFFull * 1000;
  ClockInstalled installed(&clock);
  const std::uint32_t before = platform::TickCount();
  platform::SleepMs(3);
  const std::uint32_t after = platform::TickCount();
  EXPECT_EQ(before, 0xFFFFFFFFu);
  EXPECT_EQ(after, 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(after - before), 3u);
}

constexpr std::uint32_t kWindowsTickUs = 15625;

TEST(PlatformClock, CoarseVirtualTickMovesInWindowsSteps) {
  struct Case {
    std::uint64_t now_us;
    std::uint32_t tick;
  };
  const Case cases[] = {
      {0, 0},          {15624, 0},      {15625, 15},       {31249, 15},
      {31250, 31},     {46875, 46},     {62500, 62},       {1000000, 1000},
  };
  platform::VirtualClock clock;
  clock.read_cost_us = 0;
  clock.tick_step_us = kWindowsTickUs;
  ClockInstalled installed(&clock);
  for (const Case& c : cases) {
    clock.now_us = c.now_us;
    EXPECT_EQ(platform::TickCount(), c.tick) << c.now_us;
  }
}

TEST(PlatformClock, ACoarseTickShowsAWaitCountedFromAnyReading) {
  platform::VirtualClock clock;
  clock.tick_step_us = kWindowsTickUs;
  clock.now_us = 2 * kWindowsTickUs - 2;  // just before the count moves
  ClockInstalled installed(&clock);
  const std::uint64_t before = clock.now_us;
  const std::uint32_t start = platform::TickCount();
  while (static_cast<std::uint32_t>(platform::TickCount() - start) < 2) {
  }
  EXPECT_LT(clock.now_us - before, 2000u) << "a 2 ms wait from an arbitrary reading ends at once";
}

TEST(PlatformClock, BusyWaitLastsItsTimeOnACoarseTick) {
  // From anywhere within a step, also just before the count moves.
  for (std::uint64_t offset : {0u, 1u, 7812u, 15623u, 15624u}) {
    for (std::uint32_t read_cost_us : {1u, 100u}) {
      platform::VirtualClock clock;
      clock.tick_step_us = kWindowsTickUs;
      clock.read_cost_us = read_cost_us;
      clock.now_us = 10 * kWindowsTickUs + offset;
      ClockInstalled installed(&clock);
      const std::uint64_t before = clock.now_us;
      BusyWaitMs(2);
      EXPECT_GE(clock.now_us - before, 2000u) << "offset " << offset << ", read cost " << read_cost_us;
    }
  }
}

TEST(PlatformDevice, MissingDeviceGivesTheInvalidHandle) {
  EXPECT_EQ(platform::DeviceOpen("\\\\.\\GpbusNoSuchDevice"), platform::kInvalidDevice);
  std::uint32_t returned = 0;
  EXPECT_FALSE(platform::DeviceControl(platform::kInvalidDevice, 0, nullptr, 0, nullptr, 0,
                                       &returned));
}

}  // namespace
}  // namespace gpbus::test
