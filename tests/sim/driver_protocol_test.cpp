// The simulated port driver: its own table of control codes and record
// layouts pinned to the driver's interface, the requests it serves on a
// bench, and the requests and register accesses it records as not handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/driver_protocol.h"
#include "instruments/scripted_device.h"

namespace gpbus::sim {
namespace {

using namespace driver;

TEST(DriverProtocol, ControlCodesAreTheDriversOwn) {
  struct Case {
    const char* name;
    u32 code;
    u32 expected;
  };
  const Case cases[] = {
      {"port in 8", kPortIn8, 0x9C406800},        {"port in 16", kPortIn16, 0x9C406804},
      {"port out 8", kPortOut8, 0x9C40A840},      {"port out 16", kPortOut16, 0x9C40A844},
      {"board base", kBoardBase, 0x9C406C00},     {"board id", kBoardId, 0x9C406C04},
      {"controller", kController, 0x9C40B000},    {"single-byte read", kReadByte, 0x9C40680C},
      {"block write", kBlockWrite, 0x9C40B004},   {"block read", kBlockRead, 0x9C407008},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.expected) << c.name;
    const auto named = std::find_if(std::begin(kCodes), std::end(kCodes),
                                    [&](const CodeName& n) { return n.code == c.code; });
    ASSERT_NE(named, std::end(kCodes)) << c.name;
    EXPECT_STREQ(named->name, c.name);
  }
  EXPECT_EQ(std::size(kCodes), std::size(cases));
}

TEST(DriverProtocol, RecordLayoutsAreTheDriversOwn) {
  struct Case {
    const char* field;
    std::size_t offset;
    std::size_t expected;
  };
  const Case cases[] = {
      {"PortRecord size", sizeof(PortRecord), 12},
      {"PortRecord.board", offsetof(PortRecord, board), 0x0},
      {"PortRecord.offset", offsetof(PortRecord, offset), 0x4},
      {"PortRecord.value", offsetof(PortRecord, value), 0x8},
      {"BoardListRecord size", sizeof(BoardListRecord), 12},
      {"BoardListRecord.board", offsetof(BoardListRecord, board), 0x0},
      {"BoardListRecord.answer", offsetof(BoardListRecord, answer), 0x8},
      {"ControllerRecord size", sizeof(ControllerRecord), 12},
      {"ControllerRecord.board", offsetof(ControllerRecord, board), 0x0},
      {"ControllerRecord.system_controller", offsetof(ControllerRecord, system_controller), 0x8},
      {"ReadByteAnswer size", sizeof(ReadByteAnswer), 12},
      {"ReadByteAnswer.word", offsetof(ReadByteAnswer, word), 0x8},
      {"FifoBlockRecord size", sizeof(FifoBlockRecord), 268},
      {"FifoBlockRecord.remaining", offsetof(FifoBlockRecord, remaining), 0x0},
      {"FifoBlockRecord.moved", offsetof(FifoBlockRecord, moved), 0x4},
      {"FifoBlockRecord.port", offsetof(FifoBlockRecord, port), 0x8},
      {"FifoBlockRecord.carry", offsetof(FifoBlockRecord, carry), 0xA},
      {"FifoBlockRecord.done", offsetof(FifoBlockRecord, done), 0xB},
      {"FifoBlockRecord.data", offsetof(FifoBlockRecord, data), 0xC},
  };
  for (const Case& c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
  EXPECT_EQ(sizeof(FifoBlockRecord::data), 256u);
  EXPECT_EQ(kNoBoardId, 0xFFFF);
  EXPECT_EQ(kReadByteFlagsMask, 0x0000FFFFu);
  EXPECT_EQ(kReadByteStatusShift, 16u);
  EXPECT_EQ(kReadByteDataShift, 24u);
}

class PortDriverTest : public ::testing::Test {
 protected:
  PortDriverTest() : bench(Layout(), &clock), device(&bench.bus(), "device", 5) {}
  static BenchLayout Layout() {
    BenchLayout layout;
    layout.boards.push_back({0, "plain", 0x2B8, 1, true, -1});
    layout.boards.push_back({1, "plain", 0x300, 2, false, -1});  // served, not listed
    return layout;
  }
  template <typename In, typename Out>
  bool Request(u32 code, const In& in, Out* out, u32 in_size = sizeof(In)) {
    u32 returned = 0;
    const bool ok = bench.Request(code, &in, in_size, out, sizeof *out, &returned);
    if (ok) {
      EXPECT_EQ(returned, sizeof *out);
    }
    return ok;
  }
  bool Out8(u32 board, i32 offset, u8 value) {
    u32 returned = 0;
    const PortRecord r{board, offset, value};
    return bench.Request(kPortOut8, &r, sizeof r, nullptr, 0, &returned);
  }
  u8 In8(u32 board, i32 offset) {
    u8 value = 0;
    EXPECT_TRUE(Request(kPortIn8, PortRecord{board, offset, 0}, &value));
    return value;
  }
  bool Unhandled(const std::string& line) const {
    const std::vector<std::string> lines = bench.unhandled();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  ManualClock clock;
  Bench bench;
  ScriptedDevice device;
};

TEST_F(PortDriverTest, TheBoardListNamesOnlyReportedBoards) {
  struct Case {
    u32 board;
    u16 base;
    u16 id;
  };
  const Case cases[] = {{0, 0x2B8, 0}, {1, 0, kNoBoardId}, {2, 0, kNoBoardId}, {7, 0, kNoBoardId}};
  for (const Case& c : cases) {
    BoardListRecord answer{};
    ASSERT_TRUE(Request(kBoardBase, BoardListRecord{c.board, 0, 0xAAAA, 0}, &answer));
    EXPECT_EQ(answer.board, c.board);
    EXPECT_EQ(answer.answer, c.base) << "board " << c.board;
    ASSERT_TRUE(Request(kBoardId, BoardListRecord{c.board, 0, 0xAAAA, 0}, &answer));
    EXPECT_EQ(answer.answer, c.id) << "board " << c.board;
  }
  EXPECT_TRUE(bench.unhandled().empty());
}

TEST_F(PortDriverTest, RegisterAccessIsTheBoardsBasePlusTheOffset) {
  // Address register 0 reads back at offset 6 (board 1: register 6 at 6 * 2).
  ASSERT_TRUE(Out8(0, 6, 0x0A));
  EXPECT_EQ(In8(0, 6), 0x0A);
  ASSERT_TRUE(Out8(1, 12, 0x0B));
  EXPECT_EQ(In8(1, 12), 0x0B);
  EXPECT_EQ(bench.In8(0x300 + 12), 0x0B) << "the same port on the raw I/O bus";
  // A word access to an eight-bit board: two byte cycles, low byte first.
  ASSERT_TRUE(Out8(0, 6, 0x85));  // address 1 = 5, read at offset 7
  u16 word = 0;
  ASSERT_TRUE(Request(kPortIn16, PortRecord{0, 6, 0}, &word));
  EXPECT_EQ(word, 0x050A);
  EXPECT_TRUE(bench.unhandled().empty());
}

TEST_F(PortDriverTest, PortsWhereNoRegisterAnswersReadFFAndAreNotedApart) {
  EXPECT_EQ(In8(0, 0x2006), 0xFF);
  EXPECT_EQ(In8(0, 8), 0xFF);
  ASSERT_TRUE(Out8(0, 0x3000, 0x00));
  EXPECT_EQ(bench.unmapped(), (std::vector<std::string>{"in 0x22BE", "in 0x02C0", "out 0x32B8"}));
  EXPECT_TRUE(bench.unhandled().empty()) << "the probes' accesses are no fault";
}

TEST_F(PortDriverTest, TheSingleByteReadPacksFlagsStatusAndData) {
  // Board 0 brought up as controller, listening to the device, which says "Z".
  for (const auto& [offset, value] : std::vector<std::pair<i32, u8>>{
           {5, 0x02}, {5, 0x00}, {4, 0x31}, {6, 0x15}, {6, 0xE0}, {5, 0x1E}, {5, 0x16}}) {
    ASSERT_TRUE(Out8(0, offset, value));
  }
  device.Respond("Z", true);
  for (u8 command : {0x3F, 0x35, 0x45}) {
    ASSERT_TRUE(Out8(0, 0, command));
    In8(0, 2);
  }
  ASSERT_TRUE(Out8(0, 5, 0x10));
  ReadByteAnswer answer{};
  ASSERT_TRUE(Request(kReadByte, PortRecord{0, 0, 0xFFFF8100}, &answer));  // flags 0x8100, sign-extended
  EXPECT_EQ(answer.board, 0u);
  const u32 status = (answer.word >> kReadByteStatusShift) & 0xFF;
  EXPECT_EQ(status & 0x11, 0x11u) << "DI and END";
  EXPECT_EQ(answer.word >> kReadByteDataShift, static_cast<u32>('Z'));
  EXPECT_EQ(answer.word & kReadByteFlagsMask, 0x8100u | status) << "the flags word with status 1 added";
}

TEST_F(PortDriverTest, RequestsItCannotServeFailAndAreRecorded) {
  struct Case {
    const char* what;
    u32 code;
    std::vector<u8> in;
    std::string line;
  };
  FifoBlockRecord block{};
  block.port = 0x2B8;
  std::vector<u8> block_bytes(sizeof block);
  std::memcpy(block_bytes.data(), &block, sizeof block);
  const ControllerRecord controller{3, 0, 1, 0};
  std::vector<u8> controller_bytes(sizeof controller);
  std::memcpy(controller_bytes.data(), &controller, sizeof controller);
  const std::vector<Case> cases = {
      {"an unknown code", 0x9C400000, std::vector<u8>(12), "control code 0x9C400000 (unknown)"},
      {"a short record", kPortIn8, std::vector<u8>(4),
       "port in 8 (0x9C406800) with 4 input bytes, its record has 12"},
      {"a block write on a plain board", kBlockWrite, block_bytes,
       "block write (0x9C40B004) for the board at 0x02B8: the board has no FIFO"},
      {"a block read on a plain board", kBlockRead, block_bytes,
       "block read (0x9C407008) for the board at 0x02B8: the board has no FIFO"},
      {"a board not on the bench", kController, controller_bytes,
       "controller (0x9C40B000) for board 3, not on the bench"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> out(sizeof(FifoBlockRecord));
    u32 returned = 99;
    EXPECT_FALSE(bench.Request(c.code, c.in.data(), static_cast<u32>(c.in.size()), out.data(),
                               static_cast<u32>(out.size()), &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(Unhandled(c.line)) << testing::PrintToString(bench.unhandled());
  }
}

TEST_F(PortDriverTest, ChipBehaviourItDoesNotModelIsRecorded) {
  struct Case {
    i32 offset;
    u8 value;
    std::string line;  // empty: handled
  };
  const Case cases[] = {
      {5, 0x05, "board 0: aux 0x05 (unmodelled immediate command)"},
      {5, 0x14, "board 0: aux 0x14 (unmodelled immediate command)"},
      {5, 0x41, "board 0: aux 0x41 (register target 010: no register on this chip)"},
      {5, 0xE3, "board 0: aux 0xE3 (register target 111: no register on this chip)"},
      {5, 0xA1, "board 0: aux 0xA1 (register B: command pass-through unmodelled)"},
      {5, 0xC2, "board 0: aux 0xC2 (register E: DAC hold-off unmodelled)"},
      {4, 0x32, "board 0: address mode 0x32 (extended addressing: unmodelled)"},
      {4, 0x81, "board 0: address mode 0x81 (talk only, listen only: unmodelled)"},
      {5, 0x53, ""},  // the FIFO variant's command of the bring-up probe: a plain chip ignores it
      {5, 0xA4, ""},
      {2, 0x30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexText(c.value, 2));
    const std::size_t before = bench.unhandled().size();
    ASSERT_TRUE(Out8(0, c.offset, c.value));
    if (c.line.empty()) {
      EXPECT_EQ(bench.unhandled().size(), before);
    } else {
      EXPECT_TRUE(Unhandled(c.line)) << testing::PrintToString(bench.unhandled());
    }
  }
  const std::vector<std::string> unmapped = bench.unmapped();
  EXPECT_NE(std::find(unmapped.begin(), unmapped.end(),
                      "board 0: aux 0x53 (a command of the FIFO chip variant: ignored)"),
            unmapped.end());
}

}  // namespace
}  // namespace gpbus::sim
