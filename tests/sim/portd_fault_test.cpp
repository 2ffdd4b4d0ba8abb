// The port driver failing mid-run: gpbus-portd killed while a call waits on
// it, stopped (it keeps the connection and answers nothing), a socket that
// takes connections and never answers, and gpbus-portd started again at the
// same path. The library's own waits run on the virtual clock (each
// tick-count reading moves it on), so a time-out is the same however busy
// the machine is; what is measured in real time is only the fault itself, a
// request that gets no answer within the call's time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "port/port_driver.h"
#include "portd/portd_client.h"
#include "support/child_process.h"
#include "support/meter_query.h"

namespace gpbus::test {
namespace {

constexpr u32 kTimeoutMs = 300;
constexpr u64 kMarginUs = 20000;
// A call that meets a failed driver ends "at once": its frame and one failed
// request, a few clock readings.
constexpr u64 kAtOnceUs = 5000;
constexpr int kMeter = 5;   // the default bench's meter
constexpr int kSilent = 9;  // and its device that never talks

// Real time of a call, for the faults that take real time (no answer).
template <typename Call>
double RealMs(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class PortdFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = TempPath("gpbus-fault.sock");
    std::remove(socket.c_str());
    setenv("GPBUS_PORTDEV", socket.c_str(), 1);
    ResetLibraryState();
    clock.read_cost_us = 100;  // a wait of 300 ms is 3000 requests
    platform::InstallVirtualClock(&clock);
  }
  void TearDown() override {
    ResetLibraryState();
    platform::InstallVirtualClock(nullptr);
    KillDaemon();
  }
  // The default bench, or one with text (a bench file's lines).
  void StartDaemon(const std::string& text = "") {
    std::string bench_file;
    if (!text.empty()) {
      bench_file = TempPath("gpbus-fault.bench");
      std::FILE* f = std::fopen(bench_file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    std::string error;
    const bool started = sim::StartDaemon(GPB_PORTD_PATH, socket, bench_file, &daemon, &error);
    if (!bench_file.empty()) std::remove(bench_file.c_str());
    ASSERT_TRUE(started) << error;
  }
  void KillDaemon() {
    if (daemon.pid <= 0) return;
    kill(daemon.pid, SIGCONT);
    kill(daemon.pid, SIGKILL);
    waitpid(daemon.pid, nullptr, 0);
    daemon.pid = -1;
  }
  // Virtual time of a call, checked against a bound.
  template <typename Call>
  void Timed(const char* what, u32 want, u64 bound_us, Call call) {
    const u64 start = clock.now_us.load();
    EXPECT_EQ(call(), want) << what;
    const u64 took = clock.now_us.load() - start;
    EXPECT_LE(took, bound_us) << what << " took " << took << " us";
  }
  std::string Query() { return QueryMeter(kMeter); }

  std::string socket;
  sim::Daemon daemon;
  platform::VirtualClock clock;
};

TEST_F(PortdFaultTest, OnceTheDaemonIsKilledTheCallEndsInItsTimeAndEveryLaterCallAtOnce) {
  StartDaemon();
  ieee488_settimeout(kTimeoutMs);
  u32 status = 0xDEAD;
  char buffer[64] = {};
  u32 count = 0;
  ASSERT_EQ(Query(), "+1.234500E+00");

  // Killed while an enter waits for a byte that never comes.
  const u64 start = clock.now_us.load();
  std::thread killer([&] {
    while (clock.now_us.load() - start < 50000) std::this_thread::yield();
    KillDaemon();
  });
  Timed("enter", 8, u64{kTimeoutMs} * 1000 + kMarginUs,
        [&] { return ieee488_enter(buffer, sizeof buffer, &count, kSilent, &status); });
  killer.join();
  EXPECT_EQ(count, 0u);

  // Each later call finds the driver gone at its first request (or at the
  // connect), not at the end of its time-out.
  const std::string text = "UNL MTA LISTEN 5 DATA 'A' END";
  u8 poll = 0;
  Timed("transmit", 8, kAtOnceUs, [&] { return ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status); });
  Timed("send", 8, kAtOnceUs, [&] { return ieee488_send(kMeter, "MEAS?", 5, &status); });
  Timed("enter", 8, kAtOnceUs, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status); });
  Timed("receive", 8, kAtOnceUs, [&] { return ieee488_receive(buffer, sizeof buffer, &count, &status); });
  Timed("spoll", 8, kAtOnceUs, [&] { return ieee488_spoll(kMeter, &poll, &status); });
  Timed("waitSRQ", 8, kAtOnceUs, [&] { return ieee488_waitSRQ(&status); });
  EXPECT_EQ(ieee488_inp(4), 0u);
  std::printf("faults: gpbus-portd killed mid-call: that call within its time-out + %llu us, 6 calls after "
              "each within %llu us\n",
              static_cast<unsigned long long>(kMarginUs), static_cast<unsigned long long>(kAtOnceUs));
}

// One board of each kind, a meter on each.
constexpr char kEveryKind[] =
    "board 0 plain port=0x2B8\n"
    "board 1 fifo port=0x300\n"
    "board 2 extended port=0x4000\n"
    "instrument meter 5 board=0\n"
    "instrument meter 5 board=1\n"
    "instrument meter 5 board=2\n";

TEST_F(PortdFaultTest, ARestartedDaemonIsFoundAgainAndItsBoardsBroughtUp) {
  StartDaemon(kEveryKind);
  ieee488_settimeout(kTimeoutMs);
  for (int b = 0; b < 3; ++b) {
    ieee488_boardselect(b);
    ieee488_settimeout(kTimeoutMs);
    ASSERT_EQ(Query(), "+1.234500E+00") << "board " << b;
  }
  KillDaemon();
  ieee488_boardselect(0);
  EXPECT_EQ(Query(), "send 8") << "no driver between the two";
  // A fresh bench: its chips know nothing of this process's bring-up.
  StartDaemon(kEveryKind);
  for (int b = 0; b < 3; ++b) {
    ieee488_boardselect(b);
    EXPECT_EQ(Query(), "+1.234500E+00") << "the first call on board " << b << " after the restart";
  }
  std::printf("faults: gpbus-portd restarted: the running program's next call answers, on every board kind\n");
}

// Four threads query four boards while the daemon is restarted again and
// again under them: each restart fails the calls it cuts (at once), and
// every thread's next calls answer again, whatever another thread's
// reconnect did meanwhile. One thread's reconnect once closed the other
// boards' links in the middle of their bring-ups, which were then taken
// for done: those boards answered 8 for ever.
TEST_F(PortdFaultTest, FourThreadsOnFourBoardsAnswerAgainAfterEveryRestart) {
  constexpr char kFourBoards[] =
      "board 0 plain port=0x2B8\n"
      "board 1 fifo port=0x300\n"
      "board 2 extended port=0x4000\n"
      "board 3 plain port=0x340\n"
      "instrument meter 5 board=0\n"
      "instrument meter 5 board=1\n"
      "instrument meter 5 board=2\n"
      "instrument meter 5 board=3\n";
  constexpr int kRestarts = 40;
  // Calls that may fail once the new daemon serves: the first finds its
  // link broken, the one cut by the kill may end after the restart, and on
  // a loaded machine a new daemon may be slow to answer a connection's
  // first question. A wedged board fails every call at once, for ever.
  constexpr int kFailuresAllowed = 50;
  StartDaemon(kFourBoards);
  // Opened before the first kill: a library opened with no driver there
  // stays without one.
  EnsureOpen();
  std::mutex m;
  std::condition_variable cv;
  int round = 0;           // the restarts done and served again
  int answered[4] = {};    // the last round each thread has answered in
  bool stop = false;
  std::vector<std::string> wedged;
  std::vector<std::thread> threads;
  for (int b = 0; b < 4; ++b) {
    threads.emplace_back([&, b] {
      ieee488_boardselect(b);
      ieee488_settimeout(kTimeoutMs);
      int failures = 0;  // since the round was posted
      for (;;) {
        int r = 0;
        {
          std::lock_guard<std::mutex> lock(m);
          if (stop) return;
          r = round;
        }
        const std::string got = Query();
        std::lock_guard<std::mutex> lock(m);
        if (answered[b] >= r) continue;  // this round answered: go on querying under the next kill
        if (got == "+1.234500E+00") {
          answered[b] = r;
          failures = 0;
        } else if (++failures > kFailuresAllowed && r == round) {
          wedged.push_back("board " + std::to_string(b) + " after restart " + std::to_string(r) + ": " + got);
          answered[b] = r;
          failures = 0;
        }
        cv.notify_all();
      }
    });
  }
  for (int r = 1; r <= kRestarts; ++r) {
    KillDaemon();  // under the threads' calls
    StartDaemon(kFourBoards);
    std::unique_lock<std::mutex> lock(m);
    round = r;
    cv.wait(lock, [&] { return answered[0] == r && answered[1] == r && answered[2] == r && answered[3] == r; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(wedged.empty()) << wedged.size() << " wedged, first: " << wedged[0];
  std::printf("faults: gpbus-portd restarted %d times under 4 threads on 4 boards: every thread answered after "
              "each\n",
              kRestarts);
}

// A daemon stopped (SIGSTOP) keeps its connections and answers nothing:
// each call waits its time-out for the request in hand and no longer, and
// once the daemon runs again the next call answers.
TEST_F(PortdFaultTest, AStoppedDaemonCostsEachCallItsTimeOutAndNoMore) {
  StartDaemon();
  constexpr u32 kStallTimeoutMs = 100;
  ieee488_settimeout(kStallTimeoutMs);
  ASSERT_EQ(Query(), "+1.234500E+00");
  // A stop takes effect some time after kill returns: until the child shows
  // as stopped its threads may still answer.
  kill(daemon.pid, SIGSTOP);
  int stopped = 0;
  ASSERT_EQ(waitpid(daemon.pid, &stopped, WUNTRACED), daemon.pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  // Should a call wait for the daemon, the watchdog lets it run again after
  // a while, and the test fails instead of hanging.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) kill(daemon.pid, SIGCONT);
  });
  double worst = 0;
  for (int i = 0; i < 3; ++i) {
    u32 status = 0;
    const double ms = RealMs([&] { EXPECT_EQ(ieee488_send(kMeter, "MEAS?", 5, &status), 8u) << "call " << i; });
    worst = std::max(worst, ms);
  }
  {
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  }
  watchdog.join();
  // A bound for the machine's load, far below what the daemon's stop lasts
  // (for ever): the call's time-out is the only wait.
  EXPECT_LT(worst, kStallTimeoutMs + 1000.0);
  kill(daemon.pid, SIGCONT);
  EXPECT_EQ(Query(), "+1.234500E+00") << "the daemon runs again";
  std::printf("faults: gpbus-portd stopped: each call with a %u ms time-out returned in %.1f ms at most\n",
              kStallTimeoutMs, worst);
}

// A socket that takes connections (its backlog) and never answers: the
// library's open and every call end, each within the time-out the opening
// call sets (the open's first question goes unanswered; the rest of the
// open fails at once).
TEST_F(PortdFaultTest, ADriverThatNeverAnswersCostsTheOpenItsBoundAndEachCallItsTimeOut) {
  const int listener = ListenWithoutAnswering(socket);
  ASSERT_GE(listener, 0);

  constexpr u32 kStallTimeoutMs = 50;
  // The calls run on a thread of their own: should one never return, closing
  // the socket ends it and the test fails instead of hanging.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  double open_ms = 0, worst = 0;
  std::thread calls([&] {
    open_ms = RealMs([] { ieee488_settimeout(kStallTimeoutMs); });
    for (int i = 0; i < 3; ++i) {
      u32 status = 0;
      worst = std::max(worst, RealMs([&] { ieee488_send(kMeter, "MEAS?", 5, &status); }));
      EXPECT_EQ(status, 8u);
    }
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    const bool ended = cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    EXPECT_TRUE(ended) << "a call waits for an answer that never comes";
  }
  close(listener);
  calls.join();
  std::remove(socket.c_str());
  EXPECT_LT(open_ms, kStallTimeoutMs + 1000.0);
  EXPECT_LT(worst, kStallTimeoutMs + 1000.0);
  std::printf("faults: a driver that never answers: open %.1f ms and each call %.1f ms at most "
              "(time-out %u ms)\n",
              open_ms, worst, kStallTimeoutMs);
}

}  // namespace
}  // namespace gpbus::test
