// The port driver disappearing mid-run: gpbus-portd killed while a call
// waits on it, and every call after. The library's time runs on the virtual
// clock (each tick-count reading moves it on), so a time-out is the same
// however busy the machine is; the daemon's own clock plays no part, since
// its instruments answer at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "portd/portd_client.h"
#include "support/child_process.h"

namespace gpbus::test {
namespace {

constexpr u32 kTimeoutMs = 300;
constexpr u64 kMarginUs = 20000;
constexpr int kMeter = 5;   // the default bench's meter
constexpr int kSilent = 9;  // and its device that never talks

class PortdGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = TempPath("gpbus-gone.sock");
    std::remove(socket.c_str());
    std::string error;
    ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
    setenv("GPBUS_PORTDEV", socket.c_str(), 1);
    ResetLibraryState();
    clock.read_cost_us = 100;  // a wait of 300 ms is 3000 requests
    platform::InstallVirtualClock(&clock);
    ieee488_settimeout(kTimeoutMs);
  }
  void TearDown() override {
    ResetLibraryState();
    platform::InstallVirtualClock(nullptr);
    KillDaemon();
  }
  void KillDaemon() {
    if (daemon.pid <= 0) return;
    kill(daemon.pid, SIGKILL);
    waitpid(daemon.pid, nullptr, 0);
    daemon.pid = -1;
  }
  template <typename Call>
  void Timed(const char* what, u32 want, Call call) {
    const u64 start = clock.now_us.load();
    EXPECT_EQ(call(), want) << what;
    const u64 took = clock.now_us.load() - start;
    EXPECT_LE(took, u64{kTimeoutMs} * 1000 + kMarginUs) << what << " took " << took << " us";
  }

  std::string socket;
  sim::Daemon daemon;
  platform::VirtualClock clock;
};

TEST_F(PortdGoneTest, EveryCallEndsInItsTimeOnceTheDaemonIsKilled) {
  u32 status = 0xDEAD;
  char buffer[64] = {};
  u32 count = 0;
  ASSERT_EQ(ieee488_send(kMeter, "MEAS?", 5, &status), 0u);
  ASSERT_EQ(ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status), 0u);
  ASSERT_EQ(std::string(buffer, count), "+1.234500E+00");

  // Killed while an enter waits for a byte that never comes.
  const u64 start = clock.now_us.load();
  std::thread killer([&] {
    while (clock.now_us.load() - start < 50000) std::this_thread::yield();
    KillDaemon();
  });
  Timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kSilent, &status); });
  killer.join();
  EXPECT_EQ(count, 0u);

  const std::string text = "UNL MTA LISTEN 5 DATA 'A' END";
  u8 poll = 0;
  Timed("transmit", 8, [&] { return ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status); });
  Timed("send", 8, [&] { return ieee488_send(kMeter, "MEAS?", 5, &status); });
  Timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status); });
  Timed("receive", 8, [&] { return ieee488_receive(buffer, sizeof buffer, &count, &status); });
  Timed("spoll", 8, [&] { return ieee488_spoll(kMeter, &poll, &status); });
  Timed("waitSRQ", 8, [&] { return ieee488_waitSRQ(&status); });
  EXPECT_EQ(ieee488_inp(4), 0u);
  std::printf("faults: gpbus-portd killed mid-call, 6 calls after, each within its time-out + %llu us\n",
              static_cast<unsigned long long>(kMarginUs));
}

}  // namespace
}  // namespace gpbus::test
