// What the board lock costs a caller while another thread holds it: the
// settings that take no lock return at once, and an operation gives up after
// the lock wait ieee488_settimeout set. The waits on the lock are watched
// through the system-call table, so nothing here depends on the machine's
// clock: a wait on the held lock ends at once as timed out, and the test
// reads how long it was asked to last.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <thread>

#include "frame/board_state.h"
#include "gpbuslib.h"
#include "platform/system_calls.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

using platform::SystemCalls;

// Waits on a lock by threads other than the holder.
std::atomic<std::thread::id> g_holder;
std::atomic<int> g_waits{0};
std::atomic<long long> g_asked_ms{-1};

bool Watched() { return std::this_thread::get_id() != g_holder.load(); }

int CountingTrylock(pthread_mutex_t* m) {
  if (Watched()) g_waits.fetch_add(1);
  return platform::kSystemCalls.pthread_mutex_trylock(m);
}

// The wait a deadline stands for, then "timed out" at once.
int Deadline(clockid_t clock, const timespec* until) {
  timespec now{};
  clock_gettime(clock, &now);
  g_asked_ms.store((until->tv_sec - now.tv_sec) * 1000LL + (until->tv_nsec - now.tv_nsec + 500000) / 1000000);
  return ETIMEDOUT;
}
int ClockLockTimingOut(pthread_mutex_t*, clockid_t clock, const timespec* until) { return Deadline(clock, until); }
int TimedLockTimingOut(pthread_mutex_t*, const timespec* until) { return Deadline(CLOCK_REALTIME, until); }

class LockRulesTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    device->ReportBoard(0, 0x2B8, 0);
    Open();
    ieee488_initialize(21, 0);  // the source-delay setting brings an idle board up first
    device->Clear();
    g_waits = 0;
    g_asked_ms = -1;
    platform::SetSystemCall(&SystemCalls::pthread_mutex_trylock, CountingTrylock);
    platform::SetSystemCall(&SystemCalls::pthread_mutex_clocklock, ClockLockTimingOut);
    platform::SetSystemCall(&SystemCalls::pthread_mutex_timedlock, TimedLockTimingOut);
  }
  void TearDown() override {
    platform::ResetSystemCalls();
    LibraryTest::TearDown();
  }
};

// Held by a thread of its own, as another program's operation holds it.
class Holder {
 public:
  Holder() {
    thread_ = std::thread([this] {
      g_holder = std::this_thread::get_id();
      platform::LockWait(g_process.board_mutex[0], 0xFFFFFFFF);
      held_.store(true);
      while (!release_.load()) std::this_thread::yield();
      platform::LockRelease(g_process.board_mutex[0]);
    });
    while (!held_.load()) std::this_thread::yield();
  }
  ~Holder() {
    release_.store(true);
    thread_.join();
    g_holder = std::thread::id();
  }

 private:
  std::thread thread_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
};

TEST_F(LockRulesTest, SettingsThatTakeNoLockReturnAtOnceWhileTheBoardIsHeld) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::function<bool()> took_effect;
  };
  const BoardState& b = g_boards[0];
  const Case cases[] = {
      {"settimeout", [] { ieee488_settimeout(1234); }, [&b] { return b.timeout_ms == 1234; }},
      {"setinputEOS", [] { ieee488_setinputEOS('\r'); }, [&b] { return b.input_eos == '\r'; }},
      {"setatnmode", [] { ieee488_setatnmode(1); }, [&b] { return b.atn_mode == 1; }},
      {"enable_488ex", [] { ieee488_enable_488ex(1); }, [] { return true; }},
      {"enable_488sd", [] { ieee488_enable_488sd(1, 3); }, [] { return true; }},
      {"setcrystal", [] { ieee488_setcrystal(0, 20); }, [&b] { return b.clock == 20; }},
      {"setportext", [] { ieee488_setportext(0, 0x2B8, 2); }, [&b] { return b.io_step == 2; }},
      {"setport", [] { ieee488_setport(0, 0x2B8); }, [&b] { return b.port_base == 0x2B8; }},
  };
  const Holder held;
  for (const Case& c : cases) {
    g_waits = 0;
    c.call();
    EXPECT_EQ(g_waits.load(), 0) << c.name << " waited on the held lock";
    EXPECT_TRUE(c.took_effect()) << c.name;
  }
}

TEST_F(LockRulesTest, AnOperationGivesUpAfterTheLockWaitSettimeoutSet) {
  const u32 waits[] = {2, 250, 7000};
  const Holder held;
  for (const u32 ms : waits) {
    ieee488_settimeout(ms);
    g_asked_ms = -1;
    device->Script(0, 4, {0xA5});
    EXPECT_EQ(ieee488_inp(4), 0u) << "refused: the lock stays with its holder";
    EXPECT_NEAR(static_cast<double>(g_asked_ms.load()), ms, 1.0) << "settimeout(" << ms << ")";
    u32 status = 0;
    EXPECT_EQ(ieee488_transmit("UNL", 3, &status), kStatusTimeout);
    EXPECT_NEAR(static_cast<double>(g_asked_ms.load()), ms, 1.0) << "transmit after settimeout(" << ms << ")";
  }
  EXPECT_TRUE(device->Requests().empty()) << device->AccessTrace();
}

}  // namespace
}  // namespace gpbus::test
#endif
