// Every call bounded by its time-out, every failure reported as one, on the
// in-process bench and the virtual clock:
// - a port-driver request left unanswered anywhere in a call (each request
//   of each operation in turn, on each board kind) fails the call with
//   status 8, whatever it had moved, and the next call is served;
// - a port driver that answers every request late stretches a call no
//   further than one time-out a step: later than the time-out, the call
//   ends with 8 soon after its time-out; late within it, each step still
//   moves;
// - an address out of range fails every addressing operation at once,
//   with no request to the driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/identify.h"
#include "support/settings_file.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

constexpr u32 kTimeoutMs = 200;
constexpr int kMeter = 5;
constexpr int kBlock = 7;
constexpr char kIdn[] = "GPBUS SIM,DMM 100,SIM05,1.0";

sim::BenchLayout OneBoard(const std::string& kind) {
  return OneBoardBench(kind, 16, {{"meter", kMeter, {}, 0}, {"block", kBlock, {{"size", "48"}}, 0}});
}

u32 Transmit(const std::string& text) {
  u32 status = 0;
  return ieee488_transmit(text.data(), static_cast<u32>(text.size()), &status);
}

std::string Query() { return Identify(kMeter); }

// One operation: what goes before it (never cut), and the call itself,
// whose status is returned.
struct Operation {
  const char* name;
  std::function<void()> before;
  std::function<u32()> call;
};

const std::string kText = "DATA #240" + std::string(40, 'x');

std::vector<Operation> Operations() {
  return {
      {"send", [] {}, [] {
         u32 status = 0;
         return ieee488_send(kMeter, kText.c_str(), static_cast<u32>(kText.size()), &status);
       }},
      {"enter", [] {
         u32 status = 0;
         ieee488_send(kMeter, "*IDN?", 5, &status);
       },
       [] {
         char buffer[64];
         u32 count = 0, status = 0;
         return ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status) & ~GPBUS_STATUS_END;
       }},
      {"transmit", [] {}, [] { return Transmit("UNL MTA LISTEN 5 DATA '" + std::string(30, 'y') + "' END"); }},
      {"spoll", [] {}, [] {
         u8 poll = 0;
         u32 status = 0;
         return ieee488_spoll(kMeter, &poll, &status);
       }},
      {"tarray", [] { Transmit("UNL MTA LISTEN 7"); },
       [] {
         u32 status = 0;
         return ieee488_tarray(reinterpret_cast<const u8*>(kText.data()), static_cast<u32>(kText.size()), 1, &status);
       }},
      {"rarray", [] {
         u32 status = 0;
         ieee488_send(kBlock, "DATA?", 5, &status);
         Transmit("UNL UNT TALK 7 MLA");
       },
       [] {
         std::vector<u8> buffer(64);
         u32 count = 0, status = 0;
         return ieee488_rarray(buffer.data(), static_cast<u32>(buffer.size()), &count, &status) & ~GPBUS_STATUS_END;
       }},
  };
}

class CallBoundsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    ResetLibraryState();
    bench.reset();
  }
  void Start() {
    ResetLibraryState();
    bench.reset();
    bench = std::make_unique<InProcessBench>(OneBoard(GetParam()));
    ieee488_initialize(21, 0);
    ieee488_settimeout(kTimeoutMs);
  }
  std::unique_ptr<InProcessBench> bench;
};

// Each request of each operation left unanswered in turn: the call reports
// the failure, and after a device clear the next query answers.
TEST_P(CallBoundsTest, ARequestLeftUnansweredFailsItsCallWhateverItMoved) {
  for (const Operation& op : Operations()) {
    Start();
    op.before();
    const u64 before = bench->Requests();
    ASSERT_EQ(op.call(), 0u) << op.name << " with every request answered";
    const u64 requests = bench->Requests() - before;
    for (u64 cut = 0; cut < requests; ++cut) {
      SCOPED_TRACE(std::string(op.name) + ", request " + std::to_string(cut) + " of " + std::to_string(requests) +
                   " unanswered");
      Start();
      op.before();
      const u64 start = bench->Requests();
      bench->unanswered = [start, cut](u64 served, u32, const void*, u32) { return served == start + cut; };
      EXPECT_NE(op.call() & GPBUS_STATUS_TIMEOUT, 0u);
      bench->unanswered = nullptr;
      Transmit("UNT UNL DCL");
      EXPECT_EQ(Query(), kIdn) << "the next call";
    }
  }
}

// A driver whose every answer comes late, under a 1000 ms time-out (a step
// of a call takes several requests). 900 ms late: the query ends with 8
// within two time-outs a call, where it took some 100 s. 50 ms late: each
// step still moves within the time-out, and the query answers, stretched
// as far as a device that slow would stretch it. 5 ms: it answers.
TEST_P(CallBoundsTest, ASlowDriverStretchesACallNoFurtherThanOneTimeOutAStep) {
  struct Case {
    u64 late_us;
    bool answers;
  };
  for (const Case& c : {Case{900000, false}, Case{50000, true}, Case{5000, true}}) {
    Start();
    ieee488_settimeout(1000);
    bench->answer_delay_us = c.late_us;
    const u64 start = bench->NowUs();
    const std::string got = Query();
    const u64 took_us = bench->NowUs() - start;
    bench->answer_delay_us = 0;
    if (c.answers) {
      EXPECT_EQ(got, kIdn) << c.late_us << " us late";
    } else {
      EXPECT_NE(got, kIdn);
      EXPECT_LE(took_us, 2 * 2000000u) << "send and enter, each within two time-outs";
      EXPECT_EQ(Query(), kIdn) << "the driver answering in time again";
    }
    std::printf("faults: every answer %llu ms late, 1000 ms time-out, %s board: the query %s in %.1f s\n",
                static_cast<unsigned long long>(c.late_us / 1000), GetParam(), c.answers ? "answered" : "failed",
                took_us / 1e6);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, CallBoundsTest, ::testing::Values("plain", "fifo", "extended"));

// A service-request wait sleeps SRQPOLL between its tests, never past its
// time-out: with the longest SRQPOLL (a second) and a 50 ms time-out it
// ends with 8 within a millisecond of the time-out.
TEST(SrqWaitBound, ASleepBetweenTestsEndsAtTheTimeOut) {
  ResetLibraryState();
  WriteSettings("[CONFIG]\nSRQPOLL=60000\n");
  auto bench = std::make_unique<InProcessBench>(OneBoard("plain"));
  ieee488_initialize(21, 0);
  ieee488_settimeout(50);
  const u64 at = bench->NowUs();
  u32 status = 0;
  EXPECT_EQ(ieee488_waitSRQ(&status), 8u);
  const u64 took_us = bench->NowUs() - at;
  EXPECT_GE(took_us, 50000u);
  EXPECT_LE(took_us, 52000u + InProcessBench::kCoarseTickUs);
  ResetLibraryState();
  bench.reset();
  RemoveSettings();
}

// Addresses that name no device (a primary address above 30, a secondary
// above 30, a negative one): every addressing operation fails at once with
// 8, before any request.
TEST(AddressRange, AnAddressOutOfRangeFailsEveryAddressingOperationAtOnce) {
  ResetLibraryState();
  auto bench = std::make_unique<InProcessBench>(OneBoard("plain"));
  ieee488_initialize(21, 0);
  ieee488_settimeout(kTimeoutMs);
  for (const int address : {31, 99, -1, 3100, 531, 1231}) {
    SCOPED_TRACE("address " + std::to_string(address));
    const u64 before = bench->Requests();
    const u64 at = bench->NowUs();
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_send(address, "X", 1, &status), 8u);
    EXPECT_EQ(status, 8u);
    char buffer[8] = "xxxxxxx";
    u32 count = 0xDEAD;
    status = 0xDEAD;
    EXPECT_EQ(ieee488_enter(buffer, sizeof buffer, &count, address, &status), 8u);
    EXPECT_EQ(status, 8u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], '\0') << "as a read that stored nothing";
    u8 poll = 0xEE;
    status = 0xDEAD;
    EXPECT_EQ(ieee488_spoll(address, &poll, &status), 8u);
    EXPECT_EQ(status, 8u);
    EXPECT_EQ(bench->Requests(), before) << "nothing sent";
    EXPECT_LT(bench->NowUs() - at, 1000u) << "no wait";
  }
  ResetLibraryState();
}

}  // namespace
}  // namespace gpbus::test
