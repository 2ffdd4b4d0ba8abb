// A gateway write on a plain board that its deadline or an abort cuts
// answers the bytes that went, to the byte, whatever becomes of the byte
// the chip holds at that moment: held off for good, gone soon after the
// cut, or gone just as the board takes the bus back. The cut comes from
// the bench's request hook at a chosen byte, the late byte's going from
// the bench's clock, so every case is the same run after run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "board/bench_file.h"
#include "frame/library.h"
#include "gateway.h"
#include "gpbuslib.h"
#include "port/port_protocol.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

using vxi11::BusCall;
using vxi11::BusOp;

// A device that takes each byte 5 ms after the last, and one that takes a
// byte and then none for 600 s of the bench's clock.
constexpr const char* kBench =
    "board 0 plain port=0x2B8\n"
    "instrument slow 3 holdoff_ms=5\n"
    "instrument slow 4 holdoff_ms=600000\n";
constexpr u64 kLongHoldUs = 600000000;
constexpr int kAddressStatus = 4;
constexpr int kAuxMode = 5;
constexpr u32 kTakeControlAsync = 0x11;

int DataBytes(const std::string& trace) {
  int n = 0;
  for (std::size_t at = trace.find("DAB "); at != std::string::npos; at = trace.find("DAB ", at + 1)) ++n;
  return n;
}

// What becomes of the byte the chip holds when the write is cut.
enum class Late { kNever, kSoon, kAtTakeControl };

TEST(GatewayCutWrite, AnswersTheBytesThatWentWhateverBecomesOfTheHeldOne) {
  struct Case {
    const char* name;
    int device;
    int cut_after;  // data bytes gone when the cut comes, the chip holding the next
    bool abort;     // else the deadline passes
    Late late;
    u32 sent;
  };
  const Case cases[] = {
      {"abort, the held byte never goes", 4, 1, true, Late::kNever, 1},
      {"deadline, the held byte never goes", 4, 1, false, Late::kNever, 1},
      {"abort, the held byte goes as the board takes control", 4, 1, true, Late::kAtTakeControl, 2},
      {"deadline, the held byte goes as the board takes control", 4, 1, false, Late::kAtTakeControl, 2},
      {"abort, the held byte goes soon after", 3, 3, true, Late::kSoon, 4},
      {"deadline, the held byte goes soon after", 3, 3, false, Late::kSoon, 4},
  };
  sim::BenchLayout layout;
  std::string why;
  ASSERT_TRUE(sim::ParseBench(kBench, &layout, &why)) << why;
  const std::string text = "ECHO? abcdefghijklmnopqrstuvwxyz\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    InProcessBench bench(layout);
    EnsureOpen();
    ieee488_boardselect(0);
    std::atomic<bool> aborted{false};
    BusCall call;
    call.op = BusOp::kWrite;
    call.target.board = 0;
    call.target.primary = c.device;
    call.io_timeout_ms = 600000;
    call.aborted = &aborted;
    call.in = reinterpret_cast<const u8*>(text.data());
    call.in_size = static_cast<u32>(text.size());
    call.end = true;
    bool cut = false;
    bench.bench().ClearTrace();
    bench.before_request = [&](u64, u32) {
      if (cut || DataBytes(bench.Trace()) < c.cut_after || !bench.bench().chip(0)->OutputHeld()) return true;
      cut = true;
      if (c.abort) {
        aborted = true;
      } else {
        call.deadline = vxi11::Clock::now();
      }
      // The device's hold-off ends within the next requests.
      if (c.late == Late::kSoon) bench.answer_delay_us = 2000;
      return true;
    };
    bench.unanswered = [&](u64, u32 code, const void* in, u32 in_size) {
      PortRecord r{};
      if (c.late != Late::kAtTakeControl || !cut || code != kCodePortOut8 || in_size < sizeof r) return false;
      std::memcpy(&r, in, sizeof r);
      if (r.offset == kAuxMode && r.value == kTakeControlAsync) bench.clock().Advance(kLongHoldUs);
      return false;
    };
    vxi11::RunBusCall(call);
    bench.before_request = nullptr;
    bench.unanswered = nullptr;
    bench.answer_delay_us = 0;
    ASSERT_TRUE(cut);
    EXPECT_EQ(call.error, c.abort ? vxi11::kErrAbort : vxi11::kErrIoTimeout);
    EXPECT_EQ(call.sent, c.sent);
    EXPECT_EQ(DataBytes(bench.Trace()), static_cast<int>(call.sent)) << bench.Trace();
    // Past any hold-off: a byte left to go would go now.
    bench.clock().Advance(2 * kLongHoldUs);
    ieee488_inp(kAddressStatus);
    EXPECT_EQ(DataBytes(bench.Trace()), static_cast<int>(call.sent)) << "a byte went after the answer";
    EXPECT_TRUE(bench.Unexpected().empty());
    ResetLibraryState();
  }
}

}  // namespace
}  // namespace gpbus::test
