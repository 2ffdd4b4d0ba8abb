// The loop-back instrument, driven by a simulated foreign controller on a
// bus with a virtual clock: what it takes after LOOP comes back byte for
// byte, with EOI where it came, and anything else is 488.2 as usual.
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
