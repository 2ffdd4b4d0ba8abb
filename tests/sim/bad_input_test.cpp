// Bad input to the exported operations: null pointers in every pointer
// argument (skipped, never followed; the status as with a pointer given),
// huge counts and lengths, board numbers and device addresses out of range,
// and settings files of garbage. On the native bench and on a foreign board.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/bench.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "support/foreign_fixture.h"
#include "support/guarded_buffer.h"
#include "support/settings_file.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

constexpr int kMeter = 5;
constexpr u32 kShortTimeoutMs = 50;

// One call, with a pointer argument null (true) or given (false).
struct NullCall {
  const char* name;
  std::function<u32(bool null)> call;
};

template <typename T>
T* Or(bool null, T* given) {
  return null ? nullptr : given;
}

// Every pointer argument of every operation, null in turn. The call gives
// the status it gives with the pointer there (a void operation 0).
std::vector<NullCall> NullCalls() {
  static char buffer[64];
  static u32 count;
  static u32 status;
  static u8 byte;
  static u32 record[67];  // the 268-byte record debugio488 fills
  static const char kText[] = "UNL MTA LISTEN 5 DATA '*CLS' END";
  static const u8 kCommands[] = {0x3F, 0x5F};
  // Where a pointer skipped means nothing is sent or read, the call given
  // the pointer sends or reads nothing either.
  return {
      {"transmit text", [](bool n) { return ieee488_transmit(Or(n, kText), n ? 40 : 0, &status); }},
      {"transmit status", [](bool n) { return ieee488_transmit(kText, sizeof kText - 1, Or(n, &status)); }},
      {"send data", [](bool n) { return ieee488_send(kMeter, Or(n, ""), 40, &status); }},
      {"send status", [](bool n) { return ieee488_send(kMeter, "*CLS", 4, Or(n, &status)); }},
      {"enter buffer", [](bool n) { return ieee488_enter(Or(n, buffer), n ? 64 : 0, &count, kMeter, &status); }},
      {"enter count", [](bool n) { return ieee488_enter(buffer, sizeof buffer, Or(n, &count), kMeter, &status); }},
      {"enter status", [](bool n) { return ieee488_enter(buffer, sizeof buffer, &count, kMeter, Or(n, &status)); }},
      {"receive buffer", [](bool n) { return ieee488_receive(Or(n, buffer), n ? 64 : 0, &count, &status); }},
      {"receive count", [](bool n) { return ieee488_receive(buffer, sizeof buffer, Or(n, &count), &status); }},
      {"receive status", [](bool n) { return ieee488_receive(buffer, sizeof buffer, &count, Or(n, &status)); }},
      {"spoll byte", [](bool n) { return ieee488_spoll(kMeter, Or(n, &byte), &status); }},
      {"spoll status", [](bool n) { return ieee488_spoll(kMeter, &byte, Or(n, &status)); }},
      {"ppoll response", [](bool n) { return (ieee488_ppoll(Or(n, &byte)), 0u); }},
      {"waitSRQ status", [](bool n) { return n ? ieee488_waitSRQ(nullptr) : 0u; }},  // null: 0 at once
      {"waitSRQDevice byte", [](bool n) { return n ? ieee488_waitSRQDevice(kMeter, nullptr, &status) : 0u; }},
      {"waitSRQDevice status", [](bool n) { return n ? ieee488_waitSRQDevice(kMeter, &byte, nullptr) : 0u; }},
      {"commands bytes", [](bool n) { return ieee488_commands(Or(n, kCommands), n ? 2 : 0, &status); }},
      {"commands status", [](bool n) { return ieee488_commands(kCommands, 2, Or(n, &status)); }},
      {"atn status", [](bool n) { return ieee488_atn(0, Or(n, &status)); }},
      {"debugio488 record", [](bool n) { return (debugio488(Or(n, record)), 0u); }},
      {"tarray data", [](bool n) { return ieee488_tarray(Or(n, kCommands), n ? 2 : 0, 1, &status); }},
      {"tarray status", [](bool n) { return ieee488_tarray(kCommands, 0, 1, Or(n, &status)); }},
      {"rarray buffer", [](bool n) { return ieee488_rarray(Or(n, reinterpret_cast<u8*>(buffer)), n ? 64 : 0, &count, &status); }},
      {"rarray count", [](bool n) { return ieee488_rarray(reinterpret_cast<u8*>(buffer), 0, Or(n, &count), &status); }},
      {"rarray status", [](bool n) { return ieee488_rarray(reinterpret_cast<u8*>(buffer), 0, &count, Or(n, &status)); }},
      {"dma2 buffer", [](bool n) { return ieee488_dma2(Or(n, reinterpret_cast<u8*>(buffer)), n ? 64 : 0, 0x04, &status); }},
      {"dma2 status", [](bool n) { return ieee488_dma2(reinterpret_cast<u8*>(buffer), 0, 0x04, Or(n, &status)); }},
  };
}

class NativeBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    sim::BenchLayout layout;
    layout.boards.push_back(sim::BoardLayout{0, "plain", 0x2B8, 1, true, -1});
    layout.instruments = {{"meter", kMeter, {}, 0}};
    bench = std::make_unique<InProcessBench>(layout);
    ieee488_initialize(21, 0);
    ieee488_settimeout(kShortTimeoutMs);
  }
  void TearDown() override {
    ResetLibraryState();
    bench.reset();
  }
  // The meter still reads: whatever came before left the bus usable.
  void ExpectMeterAnswers(const char* after) {
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_send(kMeter, "MEAS?", 5, &status), 0u) << after;
    GuardedBuffer buffer(64);
    u32 count = 0;
    EXPECT_EQ(ieee488_enter(buffer.data(), static_cast<u32>(buffer.size()), &count, kMeter, &status), 0u) << after;
    EXPECT_EQ(buffer.Text(count), "+1.234500E+00") << after;
  }
  std::unique_ptr<InProcessBench> bench;
};

TEST_F(NativeBadInputTest, NullPointersAreSkipped) {
  for (const NullCall& c : NullCalls()) {
    EXPECT_EQ(c.call(true), c.call(false)) << c.name;
    ExpectMeterAnswers(c.name);
  }
  EXPECT_TRUE(bench->Unhandled().empty());
}

TEST_F(NativeBadInputTest, ANullBufferReadsNothing) {
  u32 count = 0xDEAD;
  u32 status = 0xDEAD;
  bench->bus().ClearTrace();
  EXPECT_EQ(ieee488_enter(nullptr, 64, &count, kMeter, &status), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(bench->Trace(), "") << "as with a count of 0: nothing on the bus";
}

// With the board addressed, the block transfers would reach the bytes.
TEST_F(NativeBadInputTest, ANullBlockMovesNothingWithTheBoardAddressed) {
  u32 status = 0xDEAD;
  u32 count = 0xDEAD;
  u8 buffer[8];
  const std::string talk = "UNL MTA LISTEN 5";
  const std::string listen = "UNL MLA TALK 5";
  for (const bool null : {false, true}) {
    ASSERT_EQ(ieee488_transmit(talk.c_str(), static_cast<u32>(talk.size()), &status), 0u);
    EXPECT_EQ(ieee488_tarray(null ? nullptr : buffer, null ? 10 : 0, 1, &status), 0u) << null;
    EXPECT_EQ(ieee488_dma2(null ? nullptr : buffer, null ? 10 : 0, 0, &status), 0u) << null;
    ASSERT_EQ(ieee488_transmit(listen.c_str(), static_cast<u32>(listen.size()), &status), 0u);
    EXPECT_EQ(ieee488_rarray(null ? nullptr : buffer, null ? 64 : 0, &count, &status), 0u) << null;
    EXPECT_EQ(count, 0u);
  }
  ExpectMeterAnswers("null blocks");
}

TEST_F(NativeBadInputTest, HugeCountsStopAtTheTextsEnd) {
  u32 status = 0xDEAD;
  const char text[] = "UNL MTA LISTEN 5 DATA 'VAL 2' END";
  EXPECT_EQ(ieee488_transmit(text, 0xFFFFFFFF, &status), 0u);
  EXPECT_EQ(ieee488_send(kMeter, "MEAS?", 0xFFFFFFFF, &status), 0u);
  GuardedBuffer buffer(64);
  u32 count = 0;
  // The device's answer is shorter than the buffer: a count beyond it is never reached.
  EXPECT_EQ(ieee488_enter(buffer.data(), 0xFFFFFFFF, &count, kMeter, &status), 0u);
  EXPECT_EQ(buffer.Text(count), "+2.000000E+00");
  EXPECT_TRUE(buffer.GuardsIntact());
  ieee488_settimeout(0xFFFFFFFF);
  EXPECT_EQ(ieee488_send(kMeter, "*CLS", 4, &status), 0u);
}

TEST_F(NativeBadInputTest, BoardsAndAddressesOutOfRangeDoNoHarm) {
  const BoardState before = g_boards[0];
  for (const int board : {-1, 4, 5, 255, 256, INT_MAX, INT_MIN}) {
    ieee488_boardselect(board);
    ieee488_setport(board, 0x300);
  }
  for (const i16 board : {-1, 4, 5, 255, 256, SHRT_MAX, SHRT_MIN}) {
    ieee488_setportext(board, 0x300, 2);
    ieee488_setcrystal(board, 20);
  }
  EXPECT_EQ(std::memcmp(&before, &g_boards[0], sizeof before), 0) << "board 0 unchanged";
  EXPECT_EQ(CurrentBoard(), 0u);

  GuardedBuffer buffer(16);
  for (const int address : {-1, -100, 31, 99, 3131, 9999, 100000, INT_MAX, INT_MIN}) {
    u32 status = 0;
    u32 count = 0;
    u8 poll = 0;
    const u32 sent = ieee488_send(address, "*CLS", 4, &status);
    EXPECT_TRUE(sent == 0 || sent == 8) << address;
    const u32 entered = ieee488_enter(buffer.data(), static_cast<u32>(buffer.size()), &count, address, &status);
    EXPECT_TRUE(entered == 0 || entered == 8) << address;
    EXPECT_LE(count, buffer.size());
    const u32 polled = ieee488_spoll(address, &poll, &status);
    EXPECT_TRUE(polled == 0 || polled == 8) << address;
    ieee488_listener_present(address);
    ExpectMeterAnswers(std::to_string(address).c_str());
  }
  EXPECT_TRUE(buffer.GuardsIntact());
  // Offset 0xFFFF from the base wraps to the port below it, where nothing answers.
  bench->ExpectUnmapped("in 0x02B7");
  bench->ExpectUnmapped("out 0x02B7");
  ieee488_inp(0xFFFF);
  ieee488_outp(0xFFFF, INT_MIN);
  EXPECT_TRUE(bench->Unhandled().empty());
}

// Settings files no editor would write: the library opens, keeps the
// defaults where nothing sensible was read, and runs.
TEST_F(NativeBadInputTest, GarbageSettingsFilesOpenTheLibraryWithDefaults) {
  static const char kBinary[] = "\x00\xFF\xFE[GPIB0]\x00TIMEOUT=\x01\x02\r\r\n\x80\x81=\x7F";
  const std::string binary(kBinary, sizeof kBinary - 1);
  const std::vector<std::string> files = {
      binary,
      std::string(100000, 'x'),
      "[GPIB0]\nTIMEOUT=" + std::string(100000, '9'),
      "[GPIB0]\nTIMEOUT=500",  // no newline at the end
      "[" + std::string(5000, 'G') + "]\n" + std::string(5000, '=') + "\n",
      "[GPIB0\nTIMEOUT=5\n[CONFIG]]\nDELAY=\xFF\xFF\n",
      std::string("\xEF\xBB\xBF\xFF\xFE\x00", 6),
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    ResetLibraryState();
    WriteSettings(files[i]);
    EnsureOpen();
    EXPECT_EQ(g_boards[0].port_base, 0x2B8) << "file " << i;
    EXPECT_EQ(g_process.settings.unlock_delay_ms, 0u) << "file " << i;
    ieee488_settimeout(kShortTimeoutMs);
    ExpectMeterAnswers(("file " + std::to_string(i)).c_str());
  }
  RemoveSettings();
}

// The same null pointers on a board of the foreign library.
class ForeignBadInputTest : public ForeignBoardTest {};

TEST_F(ForeignBadInputTest, NullPointersAreSkipped) {
  ieee488_settimeout(kShortTimeoutMs);
  for (const NullCall& c : NullCalls()) EXPECT_EQ(c.call(true), c.call(false)) << c.name;
}

TEST_F(ForeignBadInputTest, HugeCountsReachTheForeignLibraryAsItsLargest) {
  char buffer[16];
  u32 count = 0;
  u32 status = 0;
  ieee488_enter(buffer, 0xFFFFFFFF, &count, kMeter, &status);
  ieee488_receive(buffer, 0x80000000u, &count, &status);
  const std::string log = sim->Log();
  EXPECT_NE(log.find("2147483647"), std::string::npos) << log;
  EXPECT_EQ(log.find("-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("-2147483648"), std::string::npos) << log;
}

}  // namespace
}  // namespace gpbus::test
