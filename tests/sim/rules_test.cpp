// Rules of the library that only a test of their own holds: each test
// fails when its rule alone is changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/bench.h"
#include "foreign/foreign_api.h"
#include "foreign/foreign_messages.h"
#include "frame/board_state.h"
#include "gpbuslib.h"
#include "instruments/scripted_device.h"
#include "support/bench_test.h"
#include "support/guarded_buffer.h"
#include "support/settings_file.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

sim::BenchLayout Bench(const char* kind) {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.boards.front().kind = kind;
  return layout;
}

class RulesTest : public BenchTest {};

using SrqWait = u32 (*)(u32* status);

u32 WaitAny(u32* status) { return ieee488_waitSRQ(status); }
u32 WaitMeter(u32* status) {
  u8 poll = 0;
  return ieee488_waitSRQDevice(5, &poll, status);
}

// A cancel (a time-out of 0) given before a wait starts is stale: the wait
// clears it and runs its whole time-out when nobody requests service.
TEST_F(RulesTest, EachSrqWaitClearsAStaleCancelAtItsStart) {
  Start(sim::DefaultBench());
  for (SrqWait wait : {&WaitAny, &WaitMeter}) {
    ieee488_settimeout(0);
    ieee488_settimeout(300);
    const u64 start = bench->NowUs();
    u32 status = 0xDEAD;
    EXPECT_EQ(wait(&status), 8u);
    EXPECT_EQ(status, 8u);
    EXPECT_GE(bench->NowUs() - start, 300'000u) << "the whole time-out";
  }
}

// Between two tests of the line the waits sleep SRQPOLL (10 ms): a wait of
// 300 ms makes about 30 tests, a busy loop thousands.
TEST_F(RulesTest, SrqWaitsSleepThePollIntervalBetweenPolls) {
  Start(sim::DefaultBench());
  ieee488_settimeout(300);
  for (SrqWait wait : {&WaitAny, &WaitMeter}) {
    const u64 before = bench->Requests();
    u32 status = 0;
    EXPECT_EQ(wait(&status), 8u);
    const u64 made = bench->Requests() - before;
    EXPECT_GT(made, 20u);
    EXPECT_LT(made, 400u) << "about 31 tests of a few requests each";
  }
}

// The device wait stores 0 in the poll byte before anything else, so a
// wait that ends without a poll leaves no stale byte there.
TEST_F(RulesTest, TheDeviceWaitStoresZeroInThePollByteFirst) {
  Start(sim::DefaultBench());
  ieee488_settimeout(30);
  u8 poll = 0xFF;
  u32 status = 0;
  EXPECT_EQ(ieee488_waitSRQDevice(5, &poll, &status), 8u);
  EXPECT_EQ(poll, 0u);
}

// The device wait ends on a poll that fails, with the poll's status, rather
// than polling again: here the poll's first wait (its take-control) meets an
// output error the chip latched before the call (a byte with no listener).
// The meter at 5 holds SRQ; the device polled, at 9, does not request.
TEST_F(RulesTest, TheDeviceWaitEndsOnAFailedPoll) {
  Start(sim::DefaultBench());
  ieee488_settimeout(1000);
  u32 status = 0;
  ASSERT_EQ(ieee488_send(5, "*SRE 16;*IDN?", 13, &status), 0u);  // MAV requests service
  ASSERT_EQ(Transmit("UNL MTA"), 0u);
  ieee488_outp(0, 'x');  // a data byte nobody listens to: the chip's error bit
  u8 poll = 0xFF;
  const u64 start = bench->NowUs();
  EXPECT_EQ(ieee488_waitSRQDevice(9, &poll, &status), 8u);
  EXPECT_EQ(status, 8u);
  EXPECT_LT(bench->NowUs() - start, 10'000u) << "no second poll after the SRQ poll interval";
}

// A device addressed to talk by a text without MLA: receive makes the
// board a listener itself (the listen command) and reads the answer.
TEST_F(RulesTest, ReceiveMakesTheBoardAListenerItself) {
  Start(sim::DefaultBench());
  ieee488_settimeout(200);
  u32 status = 0;
  ASSERT_EQ(ieee488_send(5, "*IDN?", 5, &status), 0u);
  ASSERT_EQ(Transmit("UNL TALK 5"), 0u);
  EXPECT_EQ(ieee488_inp(4) & 0x04, 0u) << "not a listener yet";
  char buffer[64] = {};
  u32 count = 0;
  EXPECT_EQ(ieee488_receive(buffer, sizeof buffer, &count, &status), 0u);
  EXPECT_EQ(std::string(buffer, count), "GPBUS SIM,DMM 100,SIM05,1.0");
}

// dma2 takes a 16-bit count: 32768 to 65535 bytes go whole.
TEST_F(RulesTest, Dma2SendsCountsAbove32767Whole) {
  Start(sim::DefaultBench());
  sim::ScriptedDevice sink(&bench->bus(), "sink", 12);
  ieee488_settimeout(1000);
  for (u32 count : {32768u, 40000u, 65535u}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(Transmit("UNL MTA LISTEN 12"), 0u);
    sink.ClearReceived();
    std::vector<u8> block(count, 0x55);
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_dma2(block.data(), count, 0, &status), 0u);
    EXPECT_EQ(sink.received().size(), count);
  }
}

// ieee488_enter leaves the chip's end-of-string detection off and forgets
// it: a later FIFO block read does not stop on the end-of-string byte that
// an application had set through ieee488_outp before the enter.
TEST_F(RulesTest, EnterClearsTheEndOfStringMode) {
  Start(Bench("fifo"));
  ieee488_settimeout(500);
  ieee488_outp(7, 0x0A);  // end-of-string byte LF
  ieee488_outp(5, 0x84);  // register A: end input on it
  u32 status = 0;
  char text[64] = {};
  u32 count = 0;
  ASSERT_EQ(ieee488_send(5, "*IDN?", 5, &status), 0u);
  ASSERT_EQ(ieee488_enter(text, sizeof text, &count, 5, &status), 0u);
  // A definite block whose byte 10 is LF: "#3100" then bytes 0 to 99.
  ASSERT_EQ(ieee488_send(7, "DATA:SIZE 100;DATA?", 19, &status), 0u);
  ASSERT_EQ(Transmit("UNL MLA TALK 7"), 0u);
  u8 block[40] = {};
  EXPECT_EQ(ieee488_rarray(block, sizeof block, &count, &status), 0u);
  EXPECT_EQ(count, sizeof block) << "the LF at place 15 did not end the read";
  ieee488_settimeout(20);
  ieee488_atn(1, &status);
  ieee488_transmit("DCL", 3, &status);  // the rest of the block goes
}

// A CR is dropped only when the input end-of-string is LF: with another
// end-of-string every byte of a CR LF answer is kept, in receive and enter.
TEST_F(RulesTest, ACrIsDroppedOnlyWhenTheInputEndOfStringIsLf) {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.instruments.push_back({"meter", 6, {{"end", "crlf+eoi"}}});
  Start(layout);
  ieee488_settimeout(200);
  const std::string answer = "GPBUS SIM,DMM 100,SIM06,1.0";
  struct Case {
    u8 eos;
    bool enter;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0x0A, true, answer},          {0x0A, false, answer},
      {'#', true, answer + "\r\n"}, {'#', false, answer + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enter ? "enter" : "receive") + " with end-of-string " + std::to_string(c.eos));
    ieee488_setinputEOS(c.eos);
    u32 status = 0;
    ASSERT_EQ(ieee488_send(6, "*IDN?", 5, &status), 0u);
    char buffer[64] = {};
    u32 count = 0;
    if (c.enter) {
      EXPECT_EQ(ieee488_enter(buffer, sizeof buffer, &count, 6, &status), 0u);
    } else {
      ASSERT_EQ(Transmit("UNL MLA TALK 6"), 0u);
      EXPECT_EQ(ieee488_receive(buffer, sizeof buffer, &count, &status), 0u);
    }
    EXPECT_EQ(std::string(buffer, count), c.text);
  }
  ieee488_setinputEOS(0x0A);
}

// Two end-of-string bytes: when the first is not taken in time the send
// stops there, and the second is never written over it.
TEST_F(RulesTest, SendStopsWhenTheFirstOfTwoEndOfStringBytesFails) {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.instruments.push_back({"slow", 11, {{"holdoff_ms", "1000"}}});
  Start(layout);
  ieee488_settimeout(100);
  ieee488_setoutputEOS(0x0D, 0x0A);
  u32 status = 0;
  EXPECT_EQ(ieee488_send(11, "A", 1, &status), 8u) << "the CR held off past the time-out";
  bench->clock().Advance(2'000'000);
  ieee488_inp(1);
  const std::string trace = bench->Trace();
  EXPECT_NE(trace.find("DAB 41 'A'\nDAB 0D"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("DAB 0A"), std::string::npos) << trace;
  ieee488_setoutputEOS(0x0A, 0x100);
}

// The foreign library's count is clamped to 0 .. max_count before the
// message is trimmed and its NUL written.
TEST(RulesForeign, TheForeignCountIsClampedToTheBuffer) {
  i32* const kept = g_foreign.user_ibcnt;
  struct Case {
    i32 reported;
    u32 n;
    std::string text;
  };
  const std::vector<Case> cases = {
      {-1, 0, std::string("\0", 1)}, {-100000, 0, std::string("\0", 1)}, {4, 3, std::string("ABC\0", 4)},
      {5, 3, std::string("ABC\0", 4)}, {1 << 30, 3, std::string("ABC\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    i32 count = c.reported;
    g_foreign.user_ibcnt = &count;
    GuardedBuffer buffer(4);
    std::copy_n("ABC\n", 4, buffer.data());
    EXPECT_EQ(TrimForeignMessage(buffer.data(), 4, 0x0A), c.n);
    EXPECT_EQ(buffer.Text(c.text.size()), c.text);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
  g_foreign.user_ibcnt = kept;
}

// The extension block's registers sit at fixed offsets (0x2000 the control
// word, 0x2006 the line status), whatever the chip's register spacing: on
// a board two ports apart the library still looks there, and nowhere else.
TEST_F(RulesTest, TheExtensionOffsetsAreNeverScaledByTheSpacing) {
  Start(sim::DefaultBench());
  ieee488_setportext(0, 0x2B8, 2);  // the chip's registers two ports apart: none answers past 0x2BF
  bench->ExpectUnmapped("in 0x02C4");  // address register 6 at 0x2B8 + 12
  bench->ExpectUnmapped("out 0x22B8");  // the control word, a word as two byte cycles
  bench->ExpectUnmapped("out 0x22B9");
  ieee488_enable_488sd(1, 1000);
  EXPECT_EQ(ieee488_board_present(), 0) << "no chip there, and no extension block at 0x22BE";
  const std::vector<std::string> seen = bench->bench().unmapped();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "out 0x22B8"), seen.end());
  EXPECT_TRUE(bench->Unexpected().empty()) << testing::PrintToString(bench->Unexpected());
}

// The listener probe reads the extension block's line status at base +
// 0x2006 also on a board whose chip registers lie two ports apart.
TEST_F(RulesTest, TheListenerProbeReadsTheLineStatusUnscaled) {
  WriteSettings("[GPIB0]\nIO=0x2B8\nIOSTEP=2\n");
  sim::BenchLayout layout = sim::DefaultBench();
  layout.boards.front().step = 2;
  Start(layout);
  RemoveSettings();
  ASSERT_EQ(g_boards[0].io_step, 2u);
  g_boards[0].ext_enabled = 1;  // as if the extension block had answered
  // The bring-up's probes of a chip two ports apart: the layout check takes
  // it for the FIFO chip at power-up and writes its layout sequence.
  for (const char* line : {"board 0: aux 0x52 (a command of the FIFO chip variant: ignored)", "out 0x02BD",
                           "out 0x02BB", "in 0x02BB", "out 0x02D4"}) {
    bench->ExpectUnmapped(line);
  }
  for (const char* line : {"in 0x22BE", "in 0x22BF"}) bench->ExpectUnmapped(line);  // the line status, as a word
  ieee488_settimeout(100);
  ieee488_listener_present(5);
  g_boards[0].ext_enabled = 0;
  const std::vector<std::string> seen = bench->bench().unmapped();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "in 0x22BF"), seen.end()) << "the line status read as a word";
  EXPECT_TRUE(bench->Unexpected().empty()) << testing::PrintToString(bench->Unexpected());
}

// A board with the FIFO chip moves its blocks through the FIFO even when
// the extended engine is enabled as well.
TEST_F(RulesTest, TheFifoComesBeforeTheExtendedEngineInTheBlockPaths) {
  Start(Bench("fifo"));
  ieee488_settimeout(200);
  sim::ScriptedDevice device(&bench->bus(), "device", 12);
  g_boards[0].ext_enabled = 1;  // as if the board also had the extension block
  ASSERT_EQ(Transmit("UNL MTA LISTEN 12"), 0u);
  const u8 out[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  u32 status = 0;
  EXPECT_EQ(ieee488_tarray(out, sizeof out, 1, &status), 0u);
  EXPECT_EQ(device.ReceivedText().substr(0, 10), "0123456789");
  device.Respond("abcdefgh", true);
  ASSERT_EQ(Transmit("UNL MLA TALK 12"), 0u);
  u8 in[8] = {};
  u32 count = 0;
  EXPECT_EQ(ieee488_rarray(in, sizeof in, &count, &status) & 0x08, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), count), "abcdefgh");
  g_boards[0].ext_enabled = 0;
  EXPECT_TRUE(bench->Unexpected().empty()) << "no access to the extension block";
}

// A block read that ends on an END before its count: the END reaches the
// status (on a FIFO board through the driver's carry, the block status
// having been read by the driver), and with IEEE488_RARRTCSE set the board
// takes control on that early END byte and goes on listening: also when
// END comes with one of the bytes a FIFO board reads before its FIFO runs
// (the first of an even count, the first two of an odd one), so that a
// talker with more to say keeps its next byte.
TEST_F(RulesTest, AReadEndedEarlyByEndReportsItAndTakesControl) {
  struct Case {
    const char* message;
    u32 count;
  };
  for (const char* kind : {"plain", "fifo"}) {
    for (const u16 take_control : {0, 1}) {
      for (const Case c : {Case{"abcdefgh", 20}, Case{"a", 20}, Case{"a", 21}, Case{"ab", 21}}) {
      SCOPED_TRACE(std::string(kind) + (take_control ? ", take control on END, " : ", ") + c.message + " in " +
                   std::to_string(c.count));
      Start(Bench(kind));
      ieee488_settimeout(200);
      sim::ScriptedDevice device(&bench->bus(), "device", 12);
      device.Respond(c.message, true);
      IEEE488_RARRTCSE[0] = take_control;
      ASSERT_EQ(Transmit("UNL MLA TALK 12"), 0u);
      u8 in[21] = {};
      u32 count = 0;
      u32 status = 0;
      EXPECT_EQ(ieee488_rarray(in, c.count, &count, &status), GPBUS_STATUS_END);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(in), count), c.message);
      const u32 address_status = ieee488_inp(4);
      EXPECT_EQ((address_status & 0x40) == 0, take_control != 0) << "ATN held after the END byte";
      EXPECT_NE(address_status & 0x04, 0u) << "still listening";
      IEEE488_RARRTCSE[0] = 0;
      ResetLibraryState();
      }
    }
  }
}

std::size_t CommandsOnTheBus(const sim::Bus& bus) {
  const std::vector<std::string> lines = bus.TraceLines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ATN ", 0) == 0; }));
}

// The listener probe whose first UNL, or whose listen address, is not taken
// within the time-out still addresses the device, reads the line and ends
// with UNL: the device holds off the commands after the first taken ones
// until the wait has failed.
TEST_F(RulesTest, AFailedCommandWaitStillEndsTheListenerProbe) {
  struct Case {
    const char* held;
    std::size_t taken_before;  // commands the device takes before it holds off
  };
  for (const Case& c : {Case{"UNL", 0}, Case{"LAD 12", 1}}) {
    SCOPED_TRACE(c.held);
    Start(Bench("extended"));
    sim::ScriptedDevice device(&bench->bus(), "device", 12);
    ieee488_settimeout(50);
    bool holding = false;
    bool released = false;
    bench->before_request = [&](u64, u32) {
      if (!holding && CommandsOnTheBus(bench->bus()) >= c.taken_before) {
        device.SetCommandHoldOff(true);
        holding = true;
      }
      if (holding && !released && (g_boards[0].status & GPBUS_STATUS_TIMEOUT)) {
        device.SetCommandHoldOff(false);  // once the wait failed
        released = true;
      }
      return true;
    };
    bench->bench().ClearTrace();
    EXPECT_EQ(ieee488_listener_present(12), 1);
    bench->before_request = nullptr;
    EXPECT_TRUE(released) << "no wait failed";
    const std::string trace = bench->Trace();
    EXPECT_EQ(trace.substr(0, 13), "ATN 3F UNL\nAT") << trace;
    EXPECT_NE(trace.find("ATN 2C LAD 12\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.substr(trace.size() - 11), "ATN 3F UNL\n") << trace;
  }
}

// The serial poll's end, whichever device it polled (a meter, and nobody):
// on a computer faster than the chip's take control (requests that take no
// bench time) it waits for control before it reads the status byte and
// sends SPD, so no command is written before the chip is controller
// active; and the board it made a listener is unlistened again (its local
// unlisten).
TEST_F(RulesTest, TheSerialPollEndsInControlAndNoLongerListening) {
  Start(sim::DefaultBench(), 0);
  ieee488_settimeout(100);
  for (int address : {5, 12}) {
    SCOPED_TRACE(address);
    bench->bench().ClearTrace();
    u8 poll = 0;
    u32 status = 0;
    ieee488_spoll(address, &poll, &status);
    const std::string trace = bench->Trace();
    EXPECT_EQ(trace.substr(trace.size() - 22), "ATN 19 SPD\nATN 5F UNT\n") << trace;
    EXPECT_TRUE(bench->Unexpected().empty()) << bench->Unexpected().front();
    EXPECT_EQ(ieee488_inp(4) & 0x04, 0u) << "address status: not a listener";
  }
}

}  // namespace
}  // namespace gpbus::test
