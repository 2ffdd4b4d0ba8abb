// The loop-back instrument, driven by a simulated foreign controller on a
// bus with a virtual clock: what it takes after LOOP comes back byte for
// byte, with EOI where it came, what it takes after RECEIVE comes back on
// SEND, and anything else is 488.2 as usual.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus.h"
#include "foreign/foreign_board.h"
#include "instruments/loopback.h"
#include "instruments/models.h"

namespace gpbus::sim {
namespace {

constexpr u16 kAddress = 4;

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() : bus(&clock), board(&bus, 0), device(&bus, kAddress) {
    board.RequestSystemControl(1);
    board.SendIfc();
  }

  void Write(const std::string& bytes, i32 end_mode) {
    const CallResult r = board.Send(kAddress, reinterpret_cast<const u8*>(bytes.data()),
                                    static_cast<i32>(bytes.size()), end_mode);
    EXPECT_EQ(r.status & ib::kErr, 0);
  }
  // One read up to END or size bytes: the bytes and whether END came.
  std::pair<std::string, bool> Read(i32 size = 64) {
    std::vector<u8> buffer(static_cast<std::size_t>(size));
    const CallResult r = board.Receive(kAddress, buffer.data(), size, ib::kStopEnd);
    return {std::string(buffer.begin(), buffer.begin() + r.count), (r.status & ib::kEnd) != 0};
  }

  ManualClock clock;
  Bus bus;
  ForeignBoard board;
  LoopbackDevice device;
};

TEST_F(LoopbackTest, SendsBackWhatItTookExactlyWithEoiWhereItCame) {
  struct Piece {
    std::string bytes;
    i32 end_mode;
  };
  struct Case {
    const char* marker;
    std::vector<Piece> sent;
    std::vector<std::pair<std::string, bool>> reads;  // each read up to END
  };
  const std::string binary("\0\r\n\xff", 4);
  const Case cases[] = {
      {"LOOP", {{"a\rb\r\n", ib::kLastEnd}}, {{"a\rb\r\n", true}}},
      {"LOOP", {{binary, ib::kLastEnd}}, {{binary, true}}},
      {"LOOP", {{"LOOP", ib::kLastEnd}}, {{"LOOP", true}}},  // a marker inside the loop is data
      {"LOOP 3", {{"ab\n", ib::kNoEnd}}, {{"ab\n", false}}},
      {"loop 5", {{"ab", ib::kLastEnd}, {"cd\n", ib::kLastEnd}}, {{"ab", true}, {"cd\n", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    Write(c.marker, ib::kLfEnd);
    for (const Piece& p : c.sent) Write(p.bytes, p.end_mode);
    EXPECT_FALSE(device.capturing());
    for (const auto& expected : c.reads) {
      const i32 size = static_cast<i32>(expected.first.size());
      EXPECT_EQ(Read(expected.second ? 64 : size), expected);
    }
  }
}

// PyVISA's message-based resource tests write RECEIVE, their bytes and SEND,
// and for a service request RCVSLOWSRQ and SENDSLOWSRQ: the loop runs to the
// first LF across EOIs and comes back as one message with EOI on its LF.
TEST_F(LoopbackTest, ReceiveHoldsTheBytesUntilSendAndTheSlowPairRequestsService) {
  struct Case {
    const char* receive;
    const char* send;
    std::vector<std::string> sent;  // each with EOI on its last byte
    std::string back;
    u8 status;  // the serial poll after SEND: MAV, and the request with RQS
  };
  const std::string binary("#212\x00\r\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\n", 17);
  const Case cases[] = {
      {"RECEIVE", "SEND", {"te\rst\r\n"}, "te\rst\r\n", 0x10},
      {"RECEIVE", "SEND", {"test\r\r", "\n"}, "test\r\r\n", 0x10},
      {"receive", "send", {binary}, binary, 0x10},
      {"RCVSLOWSRQ", "SENDSLOWSRQ", {"1\n"}, "1\n", 0x51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receive + std::string(" ") + c.back);
    Write(c.receive, ib::kLfEnd);
    for (const std::string& piece : c.sent) Write(piece, ib::kLastEnd);
    EXPECT_FALSE(device.capturing());
    u8 status = 0xFF;
    EXPECT_EQ(board.ReadStatusByte(kAddress, &status).status & ib::kErr, 0);
    EXPECT_EQ(status, 0x00);  // held, not yet a response
    Write(c.send, ib::kLfEnd);
    bool srq = false;
    board.TestSrq(&srq);
    EXPECT_EQ(srq, (c.status & 0x40) != 0);
    EXPECT_EQ(board.ReadStatusByte(kAddress, &status).status & ib::kErr, 0);
    EXPECT_EQ(status, c.status);
    board.TestSrq(&srq);
    EXPECT_FALSE(srq);  // the poll took the request
    EXPECT_EQ(Read(), std::make_pair(c.back, true));
  }
  // A device clear drops what RECEIVE took: SEND has nothing to send.
  Write("RECEIVE", ib::kLfEnd);
  Write("lost\n", ib::kLastEnd);
  const u8 clear[] = {0x3F, 0x24, 0x04, 0x3F};  // UNL, LAD 4, SDC, UNL
  board.Command(clear, sizeof clear);
  Write("SEND", ib::kLfEnd);
  u8 status = 0xFF;
  board.ReadStatusByte(kAddress, &status);
  EXPECT_EQ(status, 0x00);
  Write("LOOP:COUNT?", ib::kLfEnd);
  EXPECT_EQ(Read(), std::make_pair(std::string("0\n"), true));
}

TEST_F(LoopbackTest, OtherMessagesAre4882) {
  Write("*IDN?", ib::kLfEnd);
  EXPECT_EQ(Read(), std::make_pair(std::string("GPBUS SIM,LOOP 500,SIM04,1.0\n"), true));
  Write("LOOP", ib::kLfEnd);
  Write("xyz", ib::kLastEnd);
  Write("LOOP:COUNT?", ib::kLfEnd);  // a new message drops the unread loop
  EXPECT_EQ(Read(), std::make_pair(std::string("3\n"), true));
  Write("LOOP 0", ib::kLfEnd);  // no count: no loop, an execution error
  EXPECT_FALSE(device.capturing());
  Write("*ESR?", ib::kLfEnd);
  EXPECT_EQ(Read(), std::make_pair(std::string("148\n"), true));  // PON + EXE + QYE
}

TEST_F(LoopbackTest, TheFactoryMakesIt) {
  std::string error;
  const auto made = MakeInstrument("loopback", &bus, 6, 2, {{"serial", "L1"}}, &error);
  ASSERT_NE(made, nullptr) << error;
  EXPECT_EQ(MakeInstrument("loopback", &bus, 7, -1, {{"size", "3"}}, &error), nullptr);
  EXPECT_NE(error.find("unknown option \"size\""), std::string::npos) << error;
}

}  // namespace
}  // namespace gpbus::sim
