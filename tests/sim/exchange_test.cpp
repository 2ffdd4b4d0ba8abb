// ieee488_send, ieee488_receive and ieee488_enter on the simulated bench:
// what goes on the bus, what reaches the caller's buffer (never a byte
// outside it), the status, and the state each leaves the bus in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/bench.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/ieee4882_device.h"
#include "instruments/scripted_device.h"
#include "support/guarded_buffer.h"
#include "support/bench_test.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

// Meters that end their answers as real instruments do, one at a secondary
// address, a silent device; scripted devices join at 8 where a test needs one.
sim::BenchLayout ExchangeBench() {
  sim::BenchLayout layout;
  layout.boards.push_back(sim::BoardLayout{0, "plain", 0x2B8, 1, true, -1});
  layout.instruments = {
      {"meter", 5, {}, 0},
      {"meter", 305, {}, 0},
      {"silent", 9, {}, 0},
      {"meter", 12, {{"end", "lf"}}, 0},
      {"meter", 13, {{"end", "crlf+eoi"}}, 0},
      {"meter", 14, {{"end", "eoi"}}, 0},
  };
  return layout;
}

class ExchangeTest : public BenchTest {
 protected:
  void SetUp() override {
    Start(ExchangeBench());
    Transmit("REN");  // so that the traces below show no REN line
    bench->bus().ClearTrace();
  }
  u32 Send(int address, const std::string& text, u32 count) {
    u32 stored = 0xDEAD;
    const u32 status = ieee488_send(address, text.data(), count, &stored);
    EXPECT_EQ(stored, status);
    return status;
  }
  u32 Send(int address, const std::string& text) { return Send(address, text, static_cast<u32>(text.size())); }
  u32 Enter(GuardedBuffer& buffer, int address, u32* count) {
    u32 stored = 0xDEAD;
    const u32 status = ieee488_enter(buffer.data(), static_cast<u32>(buffer.size()), count, address, &stored);
    EXPECT_EQ(stored, status);
    EXPECT_TRUE(buffer.GuardsIntact());
    return status;
  }
  u32 Receive(GuardedBuffer& buffer, u32* count) {
    u32 stored = 0xDEAD;
    const u32 status = ieee488_receive(buffer.data(), static_cast<u32>(buffer.size()), count, &stored);
    EXPECT_EQ(stored, status);
    EXPECT_TRUE(buffer.GuardsIntact());
    return status;
  }
  bool AtnReleased() { return (ieee488_inp(4) & 0x40) != 0; }
  sim::Ieee4882Device* Instrument(int address) {
    return dynamic_cast<sim::Ieee4882Device*>(bench->bench().instrument(address));
  }

};

constexpr const char* kIdn5 = "GPBUS SIM,DMM 100,SIM05,1.0";
const std::string kToFive = "ATN 3F UNL\nATN 5F UNT\nATN 25 LAD 5\nATN 55 TAD 21\n";

TEST_F(ExchangeTest, SendAddressesTheDeviceAndEndsWithTheEndOfString) {
  struct Case {
    int address;
    std::string text;
    u32 count;
    std::string trace;
  };
  const std::string star = "DAB 2A '*'\nDAB 49 'I'\n";
  const std::vector<Case> cases = {
      {5, "*I", 2, kToFive + star + "DAB 0A END\n"},
      {305, "*I", 2, "ATN 3F UNL\nATN 5F UNT\nATN 23 LAD 3\nATN 65 SAD 5\nATN 55 TAD 21\n" + star + "DAB 0A END\n"},
      // The end-of-string goes out with EOI whatever the data.
      {5, "", 0, kToFive + "DAB 0A END\n"},
      {5, "*IDN?", 0, kToFive + "DAB 0A END\n"},
      {5, std::string("*I\0DN?", 6), 6, kToFive + star + "DAB 0A END\n"},  // up to the NUL
      {5, "*IDN?", 2, kToFive + star + "DAB 0A END\n"},                    // up to count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.address));
    bench->bus().ClearTrace();
    EXPECT_EQ(Send(c.address, c.text, c.count), 0u);
    EXPECT_EQ(bench->Trace(), c.trace);
    EXPECT_TRUE(AtnReleased());
    EXPECT_EQ(ieee488_inp(4) & 0x06, 0x02u) << "the board stays the talker";
    EXPECT_TRUE(bench->bench().instrument(c.address)->listener()) << "and the device a listener";
  }
}

TEST_F(ExchangeTest, SendWithCrLfAsOutputEndOfString) {
  g_boards[0].output_eos = 0x0D;
  g_boards[0].output_eos2 = 0x0A;
  g_boards[0].output_eos2_set = 1;
  EXPECT_EQ(Send(5, "*I"), 0u);
  EXPECT_EQ(bench->Trace(), kToFive + "DAB 2A '*'\nDAB 49 'I'\nDAB 0D\nDAB 0A END\n");
  EXPECT_EQ(Instrument(5)->messages().back().Describe(), "\"*I\\r\" ended by LF with EOI");
}

TEST_F(ExchangeTest, SendToNobodyIsAnOutputErrorAndStopsBeforeTheEndOfString) {
  EXPECT_EQ(Send(20, "AB"), GPBUS_STATUS_TIMEOUT);
  const std::string trace = bench->Trace();
  EXPECT_NE(trace.find("ATN 34 LAD 20\nATN 55 TAD 21\nDAB 41 'A' no listener\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("DAB 42"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("DAB 0A"), std::string::npos) << trace;
}

// A query, then the answer read with ieee488_enter, from devices that end
// it in each of the ways instruments do.
TEST_F(ExchangeTest, EnterReadsTheAnswerHoweverTheDeviceEndsIt) {
  struct Case {
    int address;
    std::string answer;  // what the buffer holds
    std::string head;    // the addressing
    std::string tail;    // the last data bytes and the finish
  };
  const std::string unaddress = "ATN 3F UNL\nATN 5F UNT\n";
  const std::vector<Case> cases = {
      {5, kIdn5, unaddress + "ATN 45 TAD 5\nDAB 47 'G'\n", "DAB 30 '0'\nDAB 0A END\nATN 5F UNT\n"},
      {305, "GPBUS SIM,DMM 100,SIM0305,1.0", unaddress + "ATN 43 TAD 3\nATN 65 SAD 5\nDAB 47 'G'\n",
       "DAB 0A END\nATN 5F UNT\n"},
      // LF alone ends the read through the chip's end-of-string detection.
      {12, "GPBUS SIM,DMM 100,SIM12,1.0", unaddress + "ATN 4C TAD 12\n", "DAB 30 '0'\nDAB 0A\nATN 5F UNT\n"},
      // With LF as the input end-of-string the CR is dropped.
      {13, "GPBUS SIM,DMM 100,SIM13,1.0", unaddress + "ATN 4D TAD 13\n", "DAB 0D\nDAB 0A END\nATN 5F UNT\n"},
      // EOI alone: the byte that carries it is the last one stored.
      {14, "GPBUS SIM,DMM 100,SIM14,1.0", unaddress + "ATN 4E TAD 14\n", "DAB 30 '0' END\nATN 5F UNT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(Send(c.address, "*IDN?"), 0u);
    bench->bus().ClearTrace();
    GuardedBuffer buffer(100);
    u32 count = 0xDEAD;
    EXPECT_EQ(Enter(buffer, c.address, &count), 0u);
    EXPECT_EQ(count, c.answer.size());
    EXPECT_EQ(buffer.Text(count + 1), c.answer + '\0');
    const std::string trace = bench->Trace();
    EXPECT_EQ(trace.rfind(c.head, 0), 0u) << trace;
    ASSERT_GE(trace.size(), c.tail.size());
    EXPECT_EQ(trace.substr(trace.size() - c.tail.size()), c.tail) << trace;
    EXPECT_TRUE(AtnReleased()) << "ATN released at the end";
    EXPECT_EQ(ieee488_inp(4) & 0x06, 0u) << "the board listens no more";
    EXPECT_FALSE(Instrument(c.address)->OutputWaiting()) << "the whole answer was read";
    EXPECT_EQ(g_boards[0].eos_mode, 0);
  }
}

// Scripted answers, for the cases that differ in the bytes and the limits.
TEST_F(ExchangeTest, EnterStopsAtCountEndOfStringOrEnd) {
  struct Case {
    const char* name;
    std::string response;
    bool eoi;
    u8 input_eos;
    u32 max_count;
    std::string stored;
    bool nul;
    bool left_unread;
  };
  const std::vector<Case> cases = {
      {"1.23 CR LF", "1.23\r\n", true, 0x0A, 100, "1.23", true, false},
      {"semicolon end-of-string", "A;B", false, ';', 100, "A;", true, true},
      {"longer than max_count, no END", "ABCDEFGH", false, 0x0A, 4, "ABCD", false, true},
      {"exactly max_count with END", "ABCD", true, 0x0A, 4, "ABCD", false, false},
      {"CR inside the message is dropped", "A\rB\n", true, 0x0A, 100, "AB", true, false},
      {"CR as end-of-string", "AB\rC", false, 0x0D, 100, "AB", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScriptedDevice device(&bench->bus(), "device 8", 8);
    device.Respond(c.response, c.eoi);
    g_boards[0].input_eos = c.input_eos;
    GuardedBuffer buffer(c.max_count);
    u32 count = 0xDEAD;
    EXPECT_EQ(Enter(buffer, 8, &count), 0u);
    EXPECT_EQ(count, c.stored.size());
    EXPECT_EQ(buffer.Text(count), c.stored);
    if (count < c.max_count) {
      EXPECT_EQ(buffer.At(count), c.nul ? '\0' : GuardedBuffer::kFill);
    }
    EXPECT_EQ(device.OutputWaiting(), c.left_unread);
    EXPECT_TRUE(AtnReleased());
  }
}

TEST_F(ExchangeTest, EnterFromADeviceThatNeverTalksTimesOutAndLeavesTheBusInStandby) {
  g_boards[0].timeout_ms = 100;
  GuardedBuffer buffer(16);
  u32 count = 0xDEAD;
  const u64 start = bench->NowUs();
  EXPECT_EQ(Enter(buffer, 9, &count), GPBUS_STATUS_TIMEOUT);
  EXPECT_LT(bench->NowUs() - start, 1000000u) << "the board's time-out";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer.At(0), '\0');
  EXPECT_EQ(buffer.At(1), GuardedBuffer::kFill);
  EXPECT_EQ(bench->Trace(), "ATN 3F UNL\nATN 5F UNT\nATN 49 TAD 9\nATN 5F UNT\n");
  EXPECT_TRUE(AtnReleased());
  EXPECT_EQ(ieee488_inp(4) & 0x06, 0u);
}

TEST_F(ExchangeTest, EnterWithMaxCountZeroDoesNothing) {
  GuardedBuffer buffer(0);
  u32 count = 0xDEAD;
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_enter(buffer.data(), 0, &count, 5, &stored), 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(buffer.Untouched());
  EXPECT_EQ(bench->Trace(), "");
}

// ATN mode: the controller takes ATN back itself, before the last byte's
// hand-shake ends; the answer is the same.
TEST_F(ExchangeTest, EnterInAttentionModeReadsTheSameAnswer) {
  g_boards[0].atn_mode = 1;
  ASSERT_EQ(Send(5, "*IDN?"), 0u);
  GuardedBuffer buffer(100);
  u32 count = 0;
  EXPECT_EQ(Enter(buffer, 5, &count), 0u) << bench->Trace();
  EXPECT_EQ(buffer.Text(count + 1), std::string(kIdn5) + '\0');
  EXPECT_TRUE(AtnReleased());

  // max_count 1: one byte, ATN taken before it was read, the rest left.
  ASSERT_EQ(Send(5, "*IDN?"), 0u);
  GuardedBuffer one(1);
  EXPECT_EQ(Enter(one, 5, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(one.Text(1), "G");
  EXPECT_TRUE(AtnReleased());
}

TEST_F(ExchangeTest, ReceiveReadsAsListenerFromATalkerAddressedBefore) {
  struct Case {
    const char* name;
    std::string response;
    bool eoi;
    u8 input_eos;
    u32 max_count;
    u32 status;
    std::string stored;
    bool nul;
  };
  const std::vector<Case> cases = {
      {"every CR dropped, LF ends", "A\rB\r\nC", false, 0x0A, 100, 0, "AB", true},
      {"EOI ends", "AB", true, 0x0A, 100, 0, "AB", true},
      {"another end-of-string is stored", "A;B", false, ';', 100, 0, "A;", true},
      {"full buffer, no NUL", "ABCDEFGH", false, 0x0A, 4, 0, "ABCD", false},
      {"no end at all: the time-out", "ABC", false, 0x0A, 100, GPBUS_STATUS_TIMEOUT, "ABC", true},
  };
  g_boards[0].timeout_ms = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScriptedDevice device(&bench->bus(), "device 8", 8);
    ASSERT_EQ(Transmit("UNL MLA TALK 8"), 0u);
    device.Respond(c.response, c.eoi);
    g_boards[0].input_eos = c.input_eos;
    bench->bus().ClearTrace();
    GuardedBuffer buffer(c.max_count);
    u32 count = 0xDEAD;
    EXPECT_EQ(Receive(buffer, &count), c.status);
    EXPECT_EQ(count, c.stored.size());
    EXPECT_EQ(buffer.Text(count), c.stored);
    if (count < c.max_count) {
      EXPECT_EQ(buffer.At(count), c.nul ? '\0' : GuardedBuffer::kFill);
    }
    EXPECT_EQ(bench->Trace().find("ATN"), std::string::npos) << "receive sends nothing";
    EXPECT_EQ(ieee488_inp(4) & 0x04, 0x04u) << "the board stays a listener";
  }
}

TEST_F(ExchangeTest, ReceiveWithMaxCountZeroReadsNothing) {
  sim::ScriptedDevice device(&bench->bus(), "device 8", 8);
  ASSERT_EQ(Transmit("UNL MLA TALK 8"), 0u);
  device.Respond("AB", true);
  GuardedBuffer buffer(0);
  u32 count = 0xDEAD;
  EXPECT_EQ(Receive(buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(buffer.Untouched());
  EXPECT_TRUE(device.OutputWaiting());
}

// The port-driver requests of one query are those the steps of send and
// enter make, with every wait done at its first look: 29 + 2 a data byte
// for the send, 37 + 3 a received byte for the enter.
TEST_F(ExchangeTest, AQueryMakesNoRequestBeyondItsSteps) {
  ASSERT_EQ(Send(5, "*IDN?"), 0u);  // the bus as a query loop leaves it
  GuardedBuffer buffer(100);
  u32 count = 0;
  ASSERT_EQ(Enter(buffer, 5, &count), 0u);

  const u64 before_send = bench->Requests();
  ASSERT_EQ(Send(5, "*IDN?"), 0u);
  const u64 before_enter = bench->Requests();
  ASSERT_EQ(Enter(buffer, 5, &count), 0u);
  ASSERT_EQ(count, 27u);
  EXPECT_EQ(before_enter - before_send, 29u + 2 * 5);
  EXPECT_EQ(bench->Requests() - before_enter, 37u + 3 * 28);
}

TEST_F(ExchangeTest, NoPortDriverFailsWithoutTouchingTheBuffer) {
  ResetLibraryState();
  bench.reset();
  EnsureOpen();
  GuardedBuffer buffer(8);
  u32 count = 0xDEAD;
  u32 stored = 0;
  EXPECT_EQ(ieee488_enter(buffer.data(), 8, &count, 5, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  stored = 0;
  EXPECT_EQ(ieee488_receive(buffer.data(), 8, &count, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  stored = 0;
  EXPECT_EQ(ieee488_send(5, "A", 1, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_TRUE(buffer.Untouched());
}

}  // namespace
}  // namespace gpbus::test
