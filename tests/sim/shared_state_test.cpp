// What is known of a board is shared by every program on its driver, and no
// fault leaves a board wedged: a bring-up that a silent driver cuts short is
// not taken for one, by this program or one that joins; a byte held off at a
// read's count is released by whichever program reads, takes control, sends
// IFC or brings the board up next, and the hold-off is forgotten only once
// its release went out. Each program's lifetime here is a library lifetime
// of this process on one bench; the other programs' open handles of the
// board locks keep the records beside them, as another running program's do.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "port/port_protocol.h"
#include "support/bench_test.h"
#include "support/board_lock_name.h"
#include "support/identify.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

constexpr int kMeter = 5;  // the default bench's
constexpr char kIdn[] = "GPBUS SIM,DMM 100,SIM05,1.0";
constexpr u32 kTimeoutMs = 50;

using OtherProgram = OtherProgramHandles;

class SharedStateTest : public BenchTest {
 protected:
  // A bench whose board nobody has brought up: the library open, nothing more.
  void StartUnbroughtUp() {
    ResetLibraryState();
    bench.reset();
    bench = std::make_unique<InProcessBench>(sim::DefaultBench());
    EnsureOpen();
    ieee488_settimeout(kTimeoutMs);
  }
  // The next program on the same bench.
  void NextProgram() {
    ResetLibraryState();
    EnsureOpen();
    ieee488_settimeout(kTimeoutMs);
  }
  static std::string Query() { return Identify(kMeter); }
  // Addresses the meter to talk and the board to listen, and reads n bytes
  // of its answer with rarray, which stops at its count with the next byte
  // held off (the board stays listener).
  static std::string ReadPart(u32 n) {
    u32 status = 0;
    if (ieee488_send(kMeter, "*IDN?", 5, &status) != 0) return "send " + std::to_string(status);
    if (Transmit("UNL UNT TALK 5 MLA") != 0) return "addressing";
    std::vector<u8> buffer(n);
    u32 count = 0;
    const u32 got = ieee488_rarray(buffer.data(), n, &count, &status);
    if (got != 0) return "rarray " + std::to_string(got);
    return std::string(buffer.begin(), buffer.begin() + count);
  }
};

// Requests 0..n-1 of the first operation's bring-up, each left unanswered
// in turn: that operation fails, and the next one, in this program and in
// one that joins, brings the board up again and answers.
TEST_F(SharedStateTest, ABringUpCutShortIsNoBringUpForThisProgramOrAnother) {
  StartUnbroughtUp();
  const u64 before = bench->Requests();
  ASSERT_EQ(Query(), kIdn);
  const u64 whole = bench->Requests() - before;  // the bring-up and the query
  ASSERT_GT(whole, 29u);
  for (u64 cut = 0; cut < 29; ++cut) {
    SCOPED_TRACE("request " + std::to_string(cut) + " of the bring-up unanswered");
    StartUnbroughtUp();
    OtherProgram other;
    const u64 start = bench->Requests();
    bench->unanswered = [start, cut](u64 served, u32 code, const void*, u32) {
      return served == start + cut && code != kCodeBoardBase && code != kCodeBoardId;
    };
    EXPECT_NE(Query(), kIdn);
    bench->unanswered = nullptr;
    EXPECT_EQ(Query(), kIdn) << "this program's next operation";
    NextProgram();
    EXPECT_EQ(Query(), kIdn) << "a program that joins";
  }
}

// A program reads part of an answer and ends; the byte it held off is
// released by the next program's first operation of each kind, and the
// board serves reads again.
TEST_F(SharedStateTest, AByteHeldOffByAProgramThatEndedIsReleasedByTheNext) {
  struct Case {
    const char* first;  // the next program's first operation
    u32 (*run)();
  };
  const Case cases[] = {
      {"an enter", [] { return 0u; }},
      {"IFC", [] { return Transmit("IFC"); }},
      {"a serial poll", [] {
         u8 poll = 0;
         u32 status = 0;
         return ieee488_spoll(kMeter, &poll, &status);
       }},
      {"a bring-up", [] {
         ieee488_initialize(21, 0);
         return 0u;
       }},
      {"a receive", [] {
         char buffer[64];
         u32 count = 0, status = 0;
         // The board still listens: the rest of the first answer.
         return ieee488_receive(buffer, sizeof buffer, &count, &status) & ~GPBUS_STATUS_END;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Start(sim::DefaultBench());
    ieee488_settimeout(kTimeoutMs);
    OtherProgram other;  // keeps the board's record while the programs come and go
    ASSERT_EQ(ReadPart(5), "GPBUS");
    NextProgram();
    EXPECT_EQ(c.run(), 0u);
    EXPECT_EQ(Query(), kIdn);
  }
}

// The release of a byte held off that the driver leaves unanswered fails
// that operation only: the hold-off stays known, and the next operation
// releases it.
TEST_F(SharedStateTest, AReleaseThatWentUnansweredIsMadeAgain) {
  Start(sim::DefaultBench());
  ieee488_settimeout(kTimeoutMs);
  ASSERT_EQ(ReadPart(5), "GPBUS");
  // The release: the finish hand-shake written to the auxiliary mode register.
  bool cut = false;
  bench->unanswered = [&cut](u64, u32 code, const void* in, u32 in_size) {
    PortRecord r{};
    if (cut || code != kCodePortOut8 || in_size != sizeof r) return false;
    std::memcpy(&r, in, sizeof r);
    cut = r.offset == 5 && r.value == 0x03;
    return cut;
  };
  u32 status = 0;
  char buffer[64];
  u32 count = 0;
  EXPECT_NE(ieee488_enter(buffer, sizeof buffer, &count, kMeter, &status), 0u);
  bench->unanswered = nullptr;
  ASSERT_TRUE(cut);
  EXPECT_EQ(Query(), kIdn);
}

}  // namespace
}  // namespace gpbus::test
