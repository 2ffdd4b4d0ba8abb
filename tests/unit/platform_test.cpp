// The operating-system seam: named locks across threads and processes, the
// tick count, and the virtual clock in its fine and coarse modes.
//
// The lock tests run on the machine's real clock, so they assert only what
// no load can change: a wait that timed out lasted at least its limit, a
// lock that is free or released is obtained. None asserts that a wait ended
// within some time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "frame/library.h"
#include "platform/platform.h"
#include "support/child_process.h"

namespace gpbus::test {
namespace {

using platform::LockWaitResult;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Long enough for anything a loaded machine does, short of a hang.
constexpr std::uint32_t kPatientMs = 120000;

std::string UniqueLockName(const char* stem) {
  static int n = 0;
  return std::string("GPBUSTEST_") + stem + "_" + std::to_string(++n) + "_" +
         std::to_string(platform::ThreadId());
}

struct Wait {
  LockWaitResult result = LockWaitResult::kFailed;
  Steady::duration took{};
};

Wait TimedWait(platform::LockHandle lock, std::uint32_t ms) {
  Wait wait;
  const Steady::time_point start = Steady::now();
  wait.result = platform::LockWait(lock, ms);
  wait.took = Steady::now() - start;
  return wait;
}

// A wait on another thread, which releases the lock again when it got it.
Wait WaitFromOtherThread(platform::LockHandle lock, std::uint32_t ms) {
  Wait wait;
  std::thread t([&] {
    wait = TimedWait(lock, ms);
    if (wait.result == LockWaitResult::kObtained || wait.result == LockWaitResult::kAbandoned) {
      platform::LockRelease(lock);
    }
  });
  t.join();
  return wait;
}

void ExpectTimedOutAfter(const Wait& wait, std::uint32_t ms) {
  EXPECT_EQ(wait.result, LockWaitResult::kTimedOut);
  EXPECT_GE(wait.took, milliseconds(ms)) << "a wait that timed out ended before its limit";
}

TEST(PlatformLock, OwnerCanTakeItAgainAndEachTakeNeedsItsRelease) {
  platform::LockHandle lock = platform::LockOpen(UniqueLockName("reentrant").c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(platform::LockWait(lock, 100), LockWaitResult::kObtained);
  ASSERT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained);
  platform::LockRelease(lock);
  ExpectTimedOutAfter(WaitFromOtherThread(lock, 20), 20);
  platform::LockRelease(lock);
  EXPECT_EQ(WaitFromOtherThread(lock, 20).result, LockWaitResult::kObtained);
  platform::LockClose(lock);
}

TEST(PlatformLock, SameNameIsOneLockAndOtherNamesAreNot) {
  const std::string name = UniqueLockName("shared");
  platform::LockHandle a = platform::LockOpen(name.c_str());
  platform::LockHandle b = platform::LockOpen(name.c_str());
  platform::LockHandle other = platform::LockOpen((name + "x").c_str());
  ASSERT_EQ(platform::LockWait(a, 0), LockWaitResult::kObtained);
  ExpectTimedOutAfter(WaitFromOtherThread(b, 20), 20);
  EXPECT_EQ(WaitFromOtherThread(other, 20).result, LockWaitResult::kObtained);
  platform::LockRelease(a);
  platform::LockClose(a);
  platform::LockClose(b);
  platform::LockClose(other);
}

TEST(PlatformLock, AWaiterGetsTheLockItsOwnerReleases) {
  platform::LockHandle lock = platform::LockOpen(UniqueLockName("handover").c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained);
  std::atomic<bool> started{false};
  Wait wait;
  std::thread waiter([&] {
    started = true;
    wait = TimedWait(lock, kPatientMs);
    if (wait.result == LockWaitResult::kObtained) platform::LockRelease(lock);
  });
  while (!started) std::this_thread::yield();
  platform::SleepMs(10);  // most likely inside its wait by now; obtained either way
  platform::LockRelease(lock);
  waiter.join();
  EXPECT_EQ(wait.result, LockWaitResult::kObtained);
  platform::LockClose(lock);
}

#if !defined(_WIN32)
// A holder that lets the lock go and takes it again at once, cycle after
// cycle (back-to-back operations, each holding the lock for a millisecond),
// lets a waiter in at its next release, not after thousands of its cycles:
// twenty waits, each counting the holder's cycles that end while it waits
// (one or two for a waiter served in turn; the bound leaves room for a
// waiter that a loaded machine is slow to put to sleep).
TEST(PlatformLock, AWaiterIsServedBeforeAHolderThatTakesTheLockAgainAtOnce) {
  const std::string name = UniqueLockName("fair");
  platform::LockHandle holder_lock = platform::LockOpen(name.c_str());
  platform::LockHandle waiter_lock = platform::LockOpen(name.c_str());
  ASSERT_NE(holder_lock, nullptr);
  ASSERT_NE(waiter_lock, nullptr);
  std::atomic<int> cycles{0};
  std::atomic<bool> done{false};
  auto spin_us = [](std::uint64_t us) {
    const std::uint64_t until = platform::FineTimeUs() + us;
    while (platform::FineTimeUs() < until) {
    }
  };
  std::thread holder([&] {
    while (!done) {
      if (platform::LockWait(holder_lock, kPatientMs) != LockWaitResult::kObtained) return;
      spin_us(1000);
      ++cycles;
      platform::LockRelease(holder_lock);
    }
  });
  while (cycles < 3) std::this_thread::yield();
  int worst = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int before = cycles;
    ASSERT_EQ(platform::LockWait(waiter_lock, kPatientMs), LockWaitResult::kObtained);
    worst = std::max(worst, cycles - before);
    platform::LockRelease(waiter_lock);
    spin_us(200);
  }
  done = true;
  holder.join();
  EXPECT_LE(worst, 50) << "the holder's cycles while the waiter waited";
  platform::LockClose(waiter_lock);
  platform::LockClose(holder_lock);
}
#endif

TEST(PlatformLock, ExclusiveAcrossProcessesAndAbandonedWhenTheOwnerExits) {
  const std::string name = UniqueLockName("process");
  const std::string held = TempPath("gpbus-lock-held");
  const std::string release = TempPath("gpbus-lock-release");
  std::remove(held.c_str());
  std::remove(release.c_str());
  platform::LockHandle lock = platform::LockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  // The helper holds the lock until told to exit.
  ASSERT_EQ(RunSelf({"--hold-lock", name, std::to_string(kPatientMs), held, release}, false), 0);
  const Steady::time_point start = Steady::now();
  while (!FileExists(held) && Steady::now() - start < milliseconds(kPatientMs)) platform::SleepMs(1);
  ASSERT_TRUE(FileExists(held)) << "the helper process did not take the lock";
  ExpectTimedOutAfter(TimedWait(lock, 50), 50);
  if (std::FILE* f = std::fopen(release.c_str(), "w")) std::fclose(f);
  EXPECT_EQ(platform::LockWait(lock, kPatientMs), LockWaitResult::kAbandoned);
  platform::LockRelease(lock);
  WaitForChildren();
  std::remove(held.c_str());
  std::remove(release.c_str());
  EXPECT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained) << "consistent again";
  platform::LockRelease(lock);
  platform::LockClose(lock);
}

#if !defined(_WIN32)
// A lock whose last user was killed stays behind as a name until someone
// removes it: the reclaim removes those no handle has open, and leaves a
// lock this process or another live one has open.
TEST(PlatformLock, LocksNoProgramHasOpenAreReclaimed) {
  const std::string prefix = "GPBUSTEST_reclaim_" + std::to_string(platform::ThreadId()) + "_";
  const std::string left = prefix + "left", mine = prefix + "mine", theirs = prefix + "theirs";
  auto exists = [](const std::string& name) {
    return FileExists("/dev/shm/" + name + "." + std::to_string(getuid()));
  };
  const std::string held = TempPath("gpbus-reclaim-held");
  const std::string release = TempPath("gpbus-reclaim-release");
  std::remove(held.c_str());
  std::remove(release.c_str());
  // Killed while it held "left" open: the name stays.
  ASSERT_EQ(RunSelf({"--hold-lock", left, "0", held}), 0);
  std::remove(held.c_str());
  ASSERT_TRUE(exists(left));
  platform::LockHandle lock = platform::LockOpen(mine.c_str());
  ASSERT_EQ(RunSelf({"--hold-lock", theirs, std::to_string(kPatientMs), held, release}, false), 0);
  const Steady::time_point start = Steady::now();
  while (!FileExists(held) && Steady::now() - start < milliseconds(kPatientMs)) platform::SleepMs(1);
  ASSERT_TRUE(FileExists(held));

  EXPECT_EQ(platform::LockReclaimUnused(prefix.c_str()), 1u);
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(exists(mine)) << "open in this process";
  EXPECT_TRUE(exists(theirs)) << "open in another live process";

  if (std::FILE* f = std::fopen(release.c_str(), "w")) std::fclose(f);
  WaitForChildren();
  std::remove(held.c_str());
  std::remove(release.c_str());
  platform::LockClose(lock);
  EXPECT_FALSE(exists(mine)) << "closed by its last user";
  EXPECT_EQ(platform::LockReclaimUnused(prefix.c_str()), 1u) << "the other's, once it ended";
}
#endif

TEST(PlatformLock, NoLockFails) {
  EXPECT_EQ(platform::LockWait(nullptr, 0), LockWaitResult::kFailed);
}

// The next value of the tick count. A reading taken as the count moves is
// as fresh as the counter is: Wine's count is set by another process and
// may lag behind on a loaded machine.
std::uint32_t NextTick() {
  const std::uint32_t now = platform::TickCount();
  std::uint32_t next = now;
  while (next == now) next = platform::TickCount();
  return next;
}

std::int64_t Ms(Steady::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

TEST(PlatformClock, TickCountCountsMilliseconds) {
  // Wine's count moves in steps of about 16, and a value stands for any
  // time up to its next step.
  constexpr std::int64_t kStepMs = 20;
  const Steady::time_point before = Steady::now();
  const std::uint32_t start = NextTick();
  const Steady::time_point started = Steady::now();
  platform::SleepMs(100);
  const Steady::time_point slept = Steady::now();
  const std::uint32_t end = NextTick();
  const Steady::time_point after = Steady::now();
  const std::int64_t passed = static_cast<std::uint32_t>(end - start);
  // Between the time that certainly passed between the readings and the
  // time that passed around both of them.
  EXPECT_GE(passed, Ms(slept - started) - kStepMs);
  EXPECT_LE(passed, Ms(after - before) + kStepMs);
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
