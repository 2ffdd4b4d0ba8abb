// Send, receive, enter, the polls and the SRQ tests on a foreign board,
// against the simulated foreign library's call log: which calls each
// makes, what reaches the caller's buffer, and the status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/foreign_fixture.h"
#include "support/guarded_buffer.h"

namespace gpbus::test {
namespace {

constexpr u32 kNotAddressed = GPBUS_STATUS_NOT_ADDRESSED;
constexpr u32 kTimeout = GPBUS_STATUS_TIMEOUT;

class ForeignExchangeTest : public ForeignBoardTest {
 protected:
  void SetUp() override {
    ForeignBoardTest::SetUp();
    add_device = Fn<i32 (*)(i32, i32, i32)>("gpbsim_foreign_add_device");
    respond = Fn<void (*)(i32, const char*, i32, i32)>("gpbsim_foreign_device_respond");
    device_status = Fn<void (*)(i32, i32, i32)>("gpbsim_foreign_device_status");
    ibcnt = Fn<i32*>("user_ibcnt");
    five = add_device(0, 5, -1);
    ASSERT_GE(five, 0);
    ASSERT_GE(add_device(0, 3, 5), 0);  // 305
    ieee488_initialize(21, 0);
    sim->ClearLog();
    device->Clear();  // what opening asked of the port driver
  }
  u32 Transmit(const std::string& text) {
    u32 status = 0;
    return ieee488_transmit(text.data(), static_cast<u32>(text.size()), &status);
  }
  void Respond(const std::string& bytes, bool eoi) { respond(five, bytes.data(), static_cast<i32>(bytes.size()), eoi); }
  void SetEos(u8 first, u8 second) {
    g_boards[0].output_eos = first;
    g_boards[0].output_eos2 = second;
    g_boards[0].output_eos2_set = second != 0;
  }

  i32 (*add_device)(i32, i32, i32) = nullptr;
  void (*respond)(i32, const char*, i32, i32) = nullptr;
  void (*device_status)(i32, i32, i32) = nullptr;
  i32* ibcnt = nullptr;
  i32 five = -1;
};

TEST_F(ForeignExchangeTest, SendIsOneSendCallOrTwoForAnotherEndOfString) {
  struct Case {
    int address;
    std::string text;
    u32 count;
    u8 eos, eos2;
    std::string calls;  // after ibsre(0, 1)
  };
  const std::vector<Case> cases = {
      {5, "*IDN?", 5, 0x0A, 0, "Send(0, 5, [2A 49 44 4E 3F], 5, 1)\n"},
      // 305: primary 3 in the low byte, 0x65 in the high byte.
      {305, "*IDN?", 5, 0x0A, 0, "Send(0, 25859, [2A 49 44 4E 3F], 5, 1)\n"},
      {5, "", 0, 0x0A, 0, "Send(0, 5, [], 0, 1)\n"},
      {5, "*IDN?", 0, 0x0A, 0, "Send(0, 5, [], 0, 1)\n"},
      {5, std::string("AB\0CD", 5), 5, 0x0A, 0, "Send(0, 5, [41 42], 2, 1)\n"},
      {5, "AB", 2, 0x0D, 0x0A, "Send(0, 5, [41 42], 2, 0)\nSend(0, 5, [0D 0A], 2, 2)\n"},
      {5, "AB", 2, 0x0D, 0, "Send(0, 5, [41 42], 2, 0)\nSend(0, 5, [0D], 1, 2)\n"},
      {5, "", 0, 0x0D, 0x0A, "Send(0, 5, [], 0, 0)\nSend(0, 5, [0D 0A], 2, 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    SetEos(c.eos, c.eos2);
    sim->ClearLog();
    u32 stored = 0xDEAD;
    EXPECT_EQ(ieee488_send(c.address, c.text.data(), c.count, &stored), 0u);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(sim->Log(), "ibsre(0, 1)\n" + c.calls);
  }
}

TEST_F(ForeignExchangeTest, SendOfABufferWithoutNulReadsNoFurtherThanCount) {
  // Exactly three bytes on the heap: a read past them is a sanitizer error.
  const std::unique_ptr<char[]> data(new char[3]{'A', 'B', 'C'});
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_send(5, data.get(), 3, &stored), 0u);
  EXPECT_EQ(sim->Log(), "ibsre(0, 1)\nSend(0, 5, [41 42 43], 3, 1)\n");
}

TEST_F(ForeignExchangeTest, ASendThatFailsSendsNoEndOfString) {
  SetEos(0x0D, 0x0A);
  const struct {
    int error;
    u32 status;
  } cases[] = {{3, kNotAddressed}, {6, kTimeout}};
  for (const auto& c : cases) {
    sim->ClearLog();
    sim->Fail("Send", c.error, 1);
    u32 stored = 0xDEAD;
    EXPECT_EQ(ieee488_send(5, "AB", 2, &stored), c.status);
    EXPECT_EQ(stored, c.status);
    EXPECT_EQ(sim->Log(), "ibsre(0, 1)\nSend(0, 5, [41 42], 2, 0)\n");
  }
}

TEST_F(ForeignExchangeTest, ReceiveStripsOnlyTheEndOfLineTheEndOfStringStandsFor) {
  struct Case {
    std::string response;
    bool eoi;
    u8 input_eos;
    u32 max_count;
    std::string stored;
    bool nul;
  };
  const std::vector<Case> cases = {
      {"1.23\r\n", true, 0x0A, 100, "1.23", true},
      {"A\rB\n", true, 0x0A, 100, "A\rB", true},     // a CR inside stays
      {"AB\r\r\n", true, 0x0A, 100, "AB\r", true},   // one CR before the LF goes
      {"AB\r", true, 0x0A, 100, "AB\r", true},       // a CR with no LF after it stays
      {"AB\r", true, 0x0D, 100, "AB", true},
      {"ABCDEF", false, 0x0A, 4, "ABCD", false},     // a full buffer gets no NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    ASSERT_EQ(Transmit("UNL MLA TALK 5"), 0u);
    Respond(c.response, c.eoi);
    g_boards[0].input_eos = c.input_eos;
    sim->ClearLog();
    GuardedBuffer buffer(c.max_count);
    u32 count = 0xDEAD;
    u32 stored = 0xDEAD;
    EXPECT_EQ(ieee488_receive(buffer.data(), c.max_count, &count, &stored), 0u);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(count, c.stored.size());
    EXPECT_EQ(*ibcnt, static_cast<i32>(count)) << "the lowered count goes back";
    EXPECT_EQ(buffer.Text(count), c.stored);
    if (count < c.max_count) {
      EXPECT_EQ(buffer.At(count), c.nul ? '\0' : GuardedBuffer::kFill);
    }
    EXPECT_TRUE(buffer.GuardsIntact());
    EXPECT_EQ(sim->Log(), "RcvRespMsg(0, " + std::to_string(c.max_count) + ", " + std::to_string(c.input_eos) + ")\n");
    Transmit("UNT UNL");  // what was not read goes
  }
}

TEST_F(ForeignExchangeTest, ReceiveEdges) {
  ASSERT_EQ(Transmit("UNL MLA TALK 5"), 0u);
  Respond("AB\n", true);
  // max_count 0: nothing stored, not even a NUL.
  GuardedBuffer empty(0);
  u32 count = 0xDEAD;
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_receive(empty.data(), 0, &count, &stored), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(empty.Untouched());

  // The end character is the end-of-string byte sign-widened.
  g_boards[0].input_eos = 0xFF;
  sim->ClearLog();
  GuardedBuffer buffer(8);
  EXPECT_EQ(ieee488_receive(buffer.data(), 8, nullptr, &stored), 0u);
  EXPECT_EQ(sim->Log(), "RcvRespMsg(0, 8, -1)\n");
  EXPECT_EQ(buffer.Text(4), std::string("AB\n\0", 4));

  // An error: no count, no NUL; 2 for an addressing error, else 8.
  const struct {
    int error;
    u32 status;
  } cases[] = {{3, kNotAddressed}, {6, kTimeout}};
  for (const auto& c : cases) {
    sim->Fail("RcvRespMsg", c.error, 1);
    GuardedBuffer failed(8);
    count = 0xDEAD;
    EXPECT_EQ(ieee488_receive(failed.data(), 8, &count, &stored), c.status);
    EXPECT_EQ(stored, c.status);
    EXPECT_EQ(count, 0xDEADu);
    EXPECT_TRUE(failed.Untouched());
  }
}

TEST_F(ForeignExchangeTest, EnterIsOneReceiveThenUntalkAndUnlisten) {
  Respond("1.23\r\n", true);
  GuardedBuffer buffer(100);
  u32 count = 0xDEAD;
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_enter(buffer.data(), 100, &count, 5, &stored), 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(buffer.Text(5), std::string("1.23\0", 5));
  EXPECT_TRUE(buffer.GuardsIntact());
  EXPECT_EQ(sim->Log(), "Receive(0, 5, 100, 10)\nibcmd(0, [5F 3F], 2)\n");

  sim->ClearLog();
  GuardedBuffer timed_out(8);
  count = 0xDEAD;
  EXPECT_EQ(ieee488_enter(timed_out.data(), 8, &count, 305, &stored), kTimeout) << "305 says nothing";
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_TRUE(timed_out.Untouched());
  EXPECT_EQ(sim->Log(), "Receive(0, 25859, 8, 10)\nibcmd(0, [5F 3F], 2)\n") << "UNT and UNL in every case";
}

// Reads that stop at their count on a foreign board, then a second read for
// the rest: between them every byte once and in order, as the foreign rules
// say (a read stops at its count, END or the end-of-string byte; a trailing
// LF and one CR before it, or a trailing CR, are dropped).
TEST_F(ForeignExchangeTest, TwoReadsTakeEveryByteOnceInOrder) {
  struct Message {
    std::string bytes;
    bool end;
    u8 eos;
  };
  const std::vector<Message> messages = {
      {"ABCDEFGH", true, 0x0A}, {"1.23\r\n", true, 0x0A},   {"1.23\r\n", false, 0x0A},
      {"A\rB\rCD\r\n", true, 0x0A}, {"12,34\r", true, 0x0D}, {"AB;CD;EF", true, ';'},
  };
  // One read of at most cap bytes from pos, as the foreign library makes it.
  const auto model = [](const Message& m, std::size_t* pos, u32 cap) {
    std::string got;
    while (*pos < m.bytes.size() && got.size() < cap) {
      const char c = m.bytes[(*pos)++];
      got += c;
      if (static_cast<u8>(c) == m.eos || (m.end && *pos == m.bytes.size())) break;
    }
    if (m.eos == 0x0A && !got.empty() && got.back() == '\n') {
      got.pop_back();
      if (!got.empty() && got.back() == '\r') got.pop_back();
    } else if (m.eos == 0x0D && !got.empty() && got.back() == '\r') {
      got.pop_back();
    }
    return got;
  };
  for (bool enter : {true, false}) {
    for (const Message& m : messages) {
      const u32 length = static_cast<u32>(m.bytes.size());
      for (u32 k : {1u, 2u, length - 1, length}) {
        SCOPED_TRACE(testing::Message() << (enter ? "ieee488_enter" : "ieee488_receive") << ", message of "
                                        << length << (m.end ? " with END" : "") << ", end-of-string "
                                        << static_cast<int>(m.eos) << ", first read of " << k);
        g_boards[0].input_eos = m.eos;
        if (!enter) {
          ASSERT_EQ(Transmit("UNL MLA TALK 5"), 0u);
        }
        Respond(m.bytes, m.end);
        // The first read of k, then reads of 100 until the message is gone.
        std::size_t pos = 0;
        for (u32 cap = k; pos < m.bytes.size(); cap = 100) {
          const std::string expected = model(m, &pos, cap);
          GuardedBuffer buffer(cap);
          u32 count = 0xDEAD, stored = 0xDEAD;
          const u32 status = enter ? ieee488_enter(buffer.data(), cap, &count, 5, &stored)
                                   : ieee488_receive(buffer.data(), cap, &count, &stored);
          EXPECT_EQ(status, 0u);
          ASSERT_LE(count, cap);
          EXPECT_EQ(buffer.Text(count), expected) << "a read of " << cap;
          EXPECT_TRUE(buffer.GuardsIntact());
        }
        Transmit("UNT UNL");
      }
    }
  }
}

TEST_F(ForeignExchangeTest, SerialPollReadsTheStatusByte) {
  device_status(five, 0x01, 1);
  u8 poll_byte = 0;
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_srq(), 1);
  EXPECT_EQ(ieee488_spoll(5, &poll_byte, &stored), 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(poll_byte, 0x41);
  EXPECT_EQ(ieee488_srq(), 0) << "the poll withdrew the request";
  sim->ClearLog();
  EXPECT_EQ(ieee488_spoll(305, nullptr, &stored), 0u);
  EXPECT_EQ(sim->Log(), "ReadStatusByte(0, 25859)\n");
  sim->Fail("ReadStatusByte", 3, 1);
  EXPECT_EQ(ieee488_spoll(5, &poll_byte, &stored), kNotAddressed);
  EXPECT_EQ(stored, kNotAddressed);
}

TEST_F(ForeignExchangeTest, ParallelPollAndTheSrqTests) {
  device_status(five, 0x00, 1);  // requesting: its ist is true
  ASSERT_EQ(Transmit("UNL LISTEN 5 PPC 104 UNL"), 0u);  // line 1, sense 1
  sim->ClearLog();
  u8 response = 0;
  ieee488_ppoll(&response);
  EXPECT_EQ(response, 0x01);
  ieee488_ppoll(nullptr);
  EXPECT_EQ(ieee488_srq(), 1);
  EXPECT_EQ(ieee488_srqevent(), 1);
  EXPECT_EQ(ieee488_srqevent(), 1) << "the line as the foreign library sees it";
  EXPECT_EQ(sim->Log(), "PPoll(0)\nPPoll(0)\nTestSRQ(0)\nTestSRQ(0)\nTestSRQ(0)\n");
  device_status(five, 0x00, 0);
  EXPECT_EQ(ieee488_srq(), 0);
  EXPECT_EQ(ieee488_srqevent(), 0);
  EXPECT_TRUE(device->Requests().empty()) << "no port-driver request on a foreign board";
}

TEST_F(ForeignExchangeTest, WaitsOnAForeignBoard) {
  device_status(five, 0x01, 1);
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_waitSRQ(&stored), 0u);
  u8 poll_byte = 0;
  EXPECT_EQ(ieee488_waitSRQDevice(5, &poll_byte, &stored), 0u);
  EXPECT_EQ(poll_byte, 0x41);
  g_boards[0].timeout_ms = 50;
  EXPECT_EQ(ieee488_waitSRQ(&stored), kTimeout) << "no request left";
}

// The foreign library answers the SRQ event; no port driver is needed.
TEST_F(ForeignTest, SrqEventOnAForeignBoardWithoutAPortDriver) {
  Install(ForeignPlace::kByName, ForeignBuild::kAccepted, 0x1);
  device.reset();  // no port driver: board 0 at the default port has no chip and becomes foreign
  EnsureOpen();
  ASSERT_EQ(g_boards[0].foreign_board, 0);
  auto add_device = reinterpret_cast<i32 (*)(i32, i32, i32)>(sim->Symbol("gpbsim_foreign_add_device"));
  auto device_status = reinterpret_cast<void (*)(i32, i32, i32)>(sim->Symbol("gpbsim_foreign_device_status"));
  ieee488_initialize(21, 0);
  device_status(add_device(0, 5, -1), 0x00, 1);
  EXPECT_EQ(ieee488_srqevent(), 1);
  EXPECT_EQ(ieee488_srq(), 1);
}

}  // namespace
}  // namespace gpbus::test
