// Injected faults on the in-process bench, on the virtual clock: instruments
// that stall, vanish in the middle of a transfer, hold SRQ or never send
// EOI, and a port driver that rejects requests from the start or from the
// middle of an operation on. Every call ends within the board's time-out
// plus a small margin, with the status its operation gives for a time-out
// or an output error, and the bench serves the next call as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "board/bench.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/device_party.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

constexpr u32 kTimeoutMs = 200;
// The requests a call makes besides its one timed-out wait, on the virtual clock.
constexpr u64 kMarginUs = 20000;

constexpr int kMeter = 5;
constexpr int kSlow = 6;      // holds every byte after the first off for ten minutes
constexpr int kBlock = 7;     // answers DATA? with 1024 bytes
constexpr int kSilent = 9;    // never talks
constexpr int kNoEoi = 12;    // ends its answers with LF alone
constexpr int kEcho = 8;      // answers ECHO? <text> with the text

sim::BenchLayout FaultBench() {
  sim::BenchLayout layout;
  layout.boards.push_back(sim::BoardLayout{0, "plain", 0x2B8, 1, true, -1});
  layout.instruments = {
      {"meter", kMeter, {}, 0},
      {"slow", kSlow, {{"holdoff_ms", "600000"}}, 0},
      {"block", kBlock, {}, 0},
      {"silent", kSilent, {}, 0},
      {"meter", kNoEoi, {{"end", "lf"}}, 0},
      {"slow", kEcho, {{"holdoff_ms", "0"}}, 0},
  };
  return layout;
}

// A party stuck requesting service: it answers no address and takes every
// byte it is offered.
class StuckSrq final : public sim::Party {
 public:
  std::string Name() const override { return "stuck-srq"; }
  bool ListenerActive() const override { return false; }
  bool Accept(const sim::BusByte&) override { return true; }
  bool RequestingService() const override { return true; }
};

int g_faults = 0;
int g_calls = 0;
int g_failures = 0;

// The figures, once every test has run.
class FaultReport : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("faults: %d injected, %d calls, each within its time-out + %llu us, failures %d\n", g_faults,
                g_calls, static_cast<unsigned long long>(kMarginUs), g_failures);
  }
};
[[maybe_unused]] ::testing::Environment* const kFaultReport = ::testing::AddGlobalTestEnvironment(new FaultReport);

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    bench = std::make_unique<InProcessBench>(FaultBench());
    ieee488_initialize(21, 0);
    ieee488_settimeout(kTimeoutMs);
  }
  void TearDown() override {
    if (HasFailure()) ++g_failures;
    bench->before_request = nullptr;
    ResetLibraryState();
    bench.reset();
  }

  // Runs call, checks it ends in its time and gives want.
  template <typename Call>
  void Timed(const char* what, u32 want, Call call) {
    ++g_calls;
    const u64 start = bench->NowUs();
    const u32 got = call();
    const u64 took = bench->NowUs() - start;
    EXPECT_EQ(got, want) << what;
    EXPECT_LE(took, u64{kTimeoutMs} * 1000 + kMarginUs) << what << " took " << took << " us";
  }
  void Inject(const std::function<bool(u64, u32)>& fault) {
    ++g_faults;
    bench->before_request = fault;
  }
  sim::Bus& bus() { return bench->bus(); }
  sim::DeviceParty* Instrument(int address) { return bench->bench().instrument(address); }

  // Asks the echo for an answer of kEchoLength bytes.
  static constexpr u32 kEchoLength = 300;
  void AskForEcho() {
    const std::string question = "ECHO? " + std::string(kEchoLength, 'x');
    u32 status = 0;
    ASSERT_EQ(ieee488_send(kEcho, question.c_str(), static_cast<u32>(question.size()), &status), 0u);
  }

  // The meter still answers: the bus came out of the fault usable.
  void ExpectMeterAnswers() {
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_send(kMeter, "MEAS?", 5, &status), 0u);
    char buffer[64] = {};
    u32 count = 0;
    EXPECT_EQ(ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status), 0u);
    EXPECT_EQ(std::string(buffer, count), "+1.234500E+00");
  }

  std::unique_ptr<InProcessBench> bench;
};

TEST_F(FaultTest, AStalledListenerEndsTheWriteAtTheTimeOut) {
  ++g_faults;
  u32 status = 0;
  Timed("send", 8, [&] { return ieee488_send(kSlow, "ECHO? ABC", 9, &status); });
  EXPECT_EQ(status, 8u);
  const std::string text = "UNL MTA LISTEN 6 DATA 'ABC' END";
  Timed("transmit", 8, [&] { return ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status); });
  ExpectMeterAnswers();
}

TEST_F(FaultTest, ATalkerThatNeverTalksEndsTheReadAtTheTimeOut) {
  ++g_faults;
  char buffer[16];
  u32 count = 0xDEAD;
  u32 status = 0;
  Timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kSilent, &status); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer[0], '\0');
  u8 poll = 0;
  Timed("spoll", 0, [&] { return ieee488_spoll(kSilent, &poll, &status); });
  ExpectMeterAnswers();
}

TEST_F(FaultTest, AListenerVanishingMidWriteEndsIt) {
  const std::string text(200, 'x');
  u32 status = 0;
  const u64 at = bench->Requests() + 100;
  Inject([&](u64 served, u32) {
    if (served == at) bus().Detach(Instrument(kBlock));
    return true;
  });
  Timed("send", 8, [&] { return ieee488_send(kBlock, text.c_str(), static_cast<u32>(text.size()), &status); });
  ExpectMeterAnswers();
}

TEST_F(FaultTest, ATalkerVanishingMidReadGivesWhatCameAndTheTimeOut) {
  AskForEcho();
  const u64 at = bench->Requests() + 200;
  Inject([&](u64 served, u32) {
    if (served == at) bus().Detach(Instrument(kEcho));
    return true;
  });
  static char buffer[512];
  u32 count = 0;
  u32 status = 0;
  Timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kEcho, &status); });
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, kEchoLength);
  EXPECT_EQ(std::string(buffer, count), std::string(count, 'x'));
  ExpectMeterAnswers();
}

TEST_F(FaultTest, AHeldServiceRequestEndsTheDeviceWaitAtTheTimeOut) {
  ++g_faults;
  StuckSrq stuck;
  bus().Attach(&stuck);
  bus().UpdateSrq();
  EXPECT_EQ(ieee488_srq(), 1);
  u32 status = 0xDEAD;
  Timed("waitSRQ", 0, [&] { return ieee488_waitSRQ(&status); });
  u8 poll = 0xFF;
  // The meter is polled on every pass and never asks for service.
  Timed("waitSRQDevice", 8, [&] { return ieee488_waitSRQDevice(kMeter, &poll, &status); });
  EXPECT_EQ(poll & 0x40, 0);
  Timed("spoll", 0, [&] { return ieee488_spoll(kMeter, &poll, &status); });
  ExpectMeterAnswers();
  bus().Detach(&stuck);
}

TEST_F(FaultTest, AnAnswerWithoutEoiEndsAtTheTimeOutWhenNoEndOfStringEndsIt) {
  ++g_faults;
  u32 status = 0;
  ieee488_setinputEOS(';');
  ASSERT_EQ(ieee488_send(kNoEoi, "MEAS?", 5, &status), 0u);
  char buffer[64] = {};
  u32 count = 0;
  Timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kNoEoi, &status); });
  EXPECT_EQ(std::string(buffer, count), "+1.234500E+00\n");
  ieee488_setinputEOS('\n');
  ExpectMeterAnswers();
}

// Every kind of call against a port driver that rejects all it is sent.
void EveryCallTimesOut(FaultTest* test, const std::function<void(const char*, u32, std::function<u32()>)>& timed) {
  (void)test;
  static char buffer[64];
  u32 count = 0;
  u32 status = 0;
  u8 poll = 0;
  const std::string text = "UNL MTA LISTEN 5 DATA 'A' END";
  timed("transmit", 8, [&] { return ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status); });
  timed("send", 8, [&] { return ieee488_send(kMeter, "MEAS?", 5, &status); });
  timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status); });
  timed("receive", 8, [&] { return ieee488_receive(buffer, sizeof buffer, &count, &status); });
  timed("spoll", 8, [&] { return ieee488_spoll(kMeter, &poll, &status); });
  timed("waitSRQ", 8, [&] { return ieee488_waitSRQ(&status); });
  // A chip that reads all zero is not controller in charge.
  const u8 commands[] = {0x3F, 0x5F};
  timed("commands", kStatusNotController, [&] { return ieee488_commands(commands, 2, &status); });
  timed("atn", kStatusNotController, [&] { return ieee488_atn(1, &status); });
  timed("waitSRQDevice", 8, [&] { return ieee488_waitSRQDevice(kMeter, &poll, &status); });
  timed("ppoll", 0, [&] { return (ieee488_ppoll(&poll), 0u); });
  timed("srq", 0, [&] { return u32{ieee488_srq()}; });
  timed("srqevent", 0, [&] { return u32{ieee488_srqevent()}; });
  timed("ren", 0, [&] { return ieee488_ren(1); });
  // A board that cannot test answers that a listener is there.
  timed("listener_present", 1, [&] { return u32{ieee488_listener_present(kMeter)}; });
  timed("board_present", 0, [&] { return u32{ieee488_board_present()}; });
  timed("initialize", 0, [&] { return (ieee488_initialize(21, 0), 0u); });
  // The block transfers find the board neither talker nor listener.
  const u8 block[300] = {};
  timed("tarray", kStatusNotAddressed, [&] { return ieee488_tarray(block, sizeof block, 1, &status); });
  timed("rarray", kStatusNotAddressed, [&] { return ieee488_rarray(reinterpret_cast<u8*>(buffer), sizeof buffer, &count, &status); });
}

TEST_F(FaultTest, APortDriverRejectingEveryRequestFailsEveryCallInItsTime) {
  Inject([](u64, u32) { return false; });
  EveryCallTimesOut(this, [&](const char* what, u32 want, std::function<u32()> call) { Timed(what, want, call); });
  bench->before_request = nullptr;
  ExpectMeterAnswers();
}

TEST_F(FaultTest, APortDriverGoneMidReadFailsItInItsTime) {
  AskForEcho();
  const u64 at = bench->Requests() + 200;
  Inject([&](u64 served, u32) { return served < at; });
  static char buffer[512];
  u32 count = 0;
  u32 status = 0;
  Timed("enter", 8, [&] { return ieee488_enter(buffer, sizeof buffer, &count, kEcho, &status); });
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, kEchoLength);
  EveryCallTimesOut(this, [&](const char* what, u32 want, std::function<u32()> call) { Timed(what, want, call); });
}

TEST_F(FaultTest, APortDriverGoneMidBlockTransferFailsItInItsTime) {
  AskForEcho();
  u32 status = 0;
  const std::string talk = "UNL MLA TALK 8";
  ASSERT_EQ(ieee488_transmit(talk.c_str(), static_cast<u32>(talk.size()), &status), 0u);
  const u64 at = bench->Requests() + 200;
  Inject([&](u64 served, u32) { return served < at; });
  static u8 buffer[512];
  u32 count = 0;
  Timed("rarray", 8, [&] { return ieee488_rarray(buffer, sizeof buffer, &count, &status); });
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, kEchoLength);
  bench->before_request = nullptr;
  const std::string listen = "UNL MTA LISTEN 7";
  ASSERT_EQ(ieee488_transmit(listen.c_str(), static_cast<u32>(listen.size()), &status), 0u);
  const u64 then = bench->Requests() + 100;
  Inject([&](u64 served, u32) { return served < then; });
  static const u8 block[1000] = {};
  Timed("tarray", 8, [&] { return ieee488_tarray(block, sizeof block, 1, &status); });
}

// Rejecting from the library's open on: the discovery finds no board
// reported, and the calls still end in their time.
TEST(FaultAtOpen, APortDriverRejectingFromTheStartFailsEveryCallInItsTime) {
  ResetLibraryState();
  auto bench = std::make_unique<InProcessBench>(FaultBench());
  ++g_faults;
  bench->before_request = [](u64, u32) { return false; };
  ieee488_settimeout(kTimeoutMs);
  EveryCallTimesOut(nullptr, [&](const char* what, u32 want, std::function<u32()> call) {
    ++g_calls;
    const u64 start = bench->NowUs();
    EXPECT_EQ(call(), want) << what;
    EXPECT_LE(bench->NowUs() - start, u64{kTimeoutMs} * 1000 + kMarginUs) << what;
  });
  if (::testing::Test::HasFailure()) ++g_failures;
  ResetLibraryState();
}

}  // namespace
}  // namespace gpbus::test
