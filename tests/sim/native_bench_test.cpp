// The library's native side against the simulated bench, in-process: board
// initialisation, a chip-level exchange with the meter written with
// ieee488_outp and ieee488_inp, time-outs, the error condition, service
// requests and two boards on one bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chip/primitives.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/ieee4882_device.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

class NativeBenchTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(sim::DefaultBench()); }
  void TearDown() override {
    ResetLibraryState();
    bench.reset();
  }
  void Start(const sim::BenchLayout& layout) {
    ResetLibraryState();
    bench.reset();  // its hooks go before the new bench's are put in
    bench = std::make_unique<InProcessBench>(layout);
    EnsureOpen();
  }

  // Polls a register until one of the bits shows; returns the value read.
  u32 WaitFor(u16 reg, u8 bits) {
    for (int i = 0; i < 100000; ++i) {
      const u32 v = ieee488_inp(reg);
      if (v & bits) return v;
    }
    ADD_FAILURE() << "register " << reg << " never showed " << int{bits};
    return 0;
  }
  void Command(u8 byte) {
    ieee488_outp(0, byte);
    WaitFor(2, 0x08);  // CO
  }
  void Data(u8 byte, bool eoi = false) {
    if (eoi) ieee488_outp(5, 0x06);
    ieee488_outp(0, byte);
    WaitFor(1, 0x02);  // DO
  }
  // Reads data until END; the status-1 value of each byte is seen once.
  std::string ReadUntilEnd() {
    std::string text;
    for (int i = 0; i < 4096; ++i) {
      const u32 s1 = WaitFor(1, 0x11);
      text += static_cast<char>(ieee488_inp(0));
      if (s1 & 0x10) break;
    }
    return text;
  }

  std::unique_ptr<InProcessBench> bench;
};

TEST_F(NativeBenchTest, InitializeMakesTheBoardControllerInCharge) {
  EXPECT_EQ(g_boards[0].port_base, 0x2B8);
  EXPECT_NE(g_boards[0].driver_id, kNoDriverBoard);
  EXPECT_EQ(g_boards[0].has_fifo, 0) << "a plain chip fails the FIFO probe";
  ieee488_initialize(21, 0);
  EXPECT_EQ(g_boards[0].ext_present, 0);
  EXPECT_EQ(bench->Trace(), "IFC 2003 us\n") << "2 ms on the fine clock, and the request that ends it";
  sim::Chip7210* chip = bench->bench().chip(0);
  EXPECT_TRUE(chip->controller());
  EXPECT_FALSE(chip->in_reset());
  EXPECT_EQ(chip->own_address(), 21);
  EXPECT_EQ(ieee488_inp(4) & 0xC0, 0x80u) << "controller in charge, ATN asserted";
  EXPECT_EQ(ieee488_inp(6), 21u);
}

TEST_F(NativeBenchTest, LevelTwoLeavesTheBoardWithoutControl) {
  ieee488_initialize(21, 2);
  EXPECT_EQ(bench->Trace(), "");
  EXPECT_FALSE(bench->bench().chip(0)->controller());
  EXPECT_EQ(ieee488_inp(4) & 0x80, 0u);
}

TEST_F(NativeBenchTest, ChipLevelExchangeWithTheMeter) {
  ieee488_initialize(21, 0);
  bench->bus().ClearTrace();
  Command(0x55);  // own talk address
  Command(0x25);  // the meter listens
  ieee488_outp(5, 0x10);
  WaitFor(1, 0x02);
  for (char c : std::string("*IDN?")) Data(static_cast<u8>(c));
  Data('\n', true);
  // Now the meter talks and the board listens.
  ieee488_outp(5, 0x11);
  WaitFor(2, 0x08);
  Command(0x3F);
  Command(0x35);
  Command(0x45);
  ieee488_outp(5, 0x10);
  const std::string answer = ReadUntilEnd();
  EXPECT_EQ(answer.substr(0, 18), "GPBUS SIM,DMM 100,");
  EXPECT_EQ(answer.back(), '\n');
  const std::string trace = bench->Trace();
  EXPECT_EQ(trace.substr(0, 120),
            std::string("ATN 55 TAD 21\nATN 25 LAD 5\nDAB 2A '*'\nDAB 49 'I'\nDAB 44 'D'\nDAB 4E 'N'\n"
                        "DAB 3F '?'\nDAB 0A END\nATN 3F UNL\nATN 35 LAD 21\nATN 45 TAD 5\nDAB 47 'G'\n")
                .substr(0, 120));
  EXPECT_NE(trace.find("DAB 0A END\n", trace.find("TAD 5")), std::string::npos);
}

TEST_F(NativeBenchTest, SilentTalkerTimesOutWithinTheBoardTimeout) {
  ieee488_initialize(21, 0);
  Command(0x3F);
  Command(0x35);
  Command(0x49);  // the silent device at 9 talks
  g_boards[0].timeout_ms = 200;
  ASSERT_EQ(LockBoard(0), 0u);
  GoToStandby();
  g_boards[0].status = 0;
  const u64 start = bench->NowUs();
  EXPECT_TRUE(WaitInput());
  const u64 waited = bench->NowUs() - start;
  UnlockBoard(0);
  EXPECT_EQ(g_boards[0].status, kStatusTimeout);
  EXPECT_GE(waited, 200000u);
  EXPECT_LT(waited, 203000u) << "the wait ends within one pass of the time-out";
}

TEST_F(NativeBenchTest, ListenerThatHoldsOffStallsTheChip) {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.instruments.push_back({"slow", 12, {{"holdoff_ms", "300"}}});
  Start(layout);
  ieee488_initialize(21, 0);
  Command(0x55);
  Command(0x2C);  // the slow device listens
  ieee488_outp(5, 0x10);
  g_boards[0].timeout_ms = 50;
  ASSERT_EQ(LockBoard(0), 0u);
  bench->bus().ClearTrace();
  g_boards[0].status = 0;
  ChipOut(0, 'A');
  EXPECT_FALSE(WaitOutput());
  ChipOut(0, 'B');
  EXPECT_TRUE(WaitOutput()) << "held off for longer than the time-out";
  UnlockBoard(0);
  EXPECT_EQ(g_boards[0].status, kStatusTimeout);
  EXPECT_EQ(bench->Trace(), "DAB 41 'A'\n") << "B is still pending";
}

TEST_F(NativeBenchTest, DataWithNoListenerIsTheErrorCondition) {
  ieee488_initialize(21, 0);
  Command(0x3F);
  Command(0x55);
  ieee488_outp(5, 0x10);
  ASSERT_EQ(LockBoard(0), 0u);
  g_boards[0].status = 0;
  ChipOut(0, 'A');
  EXPECT_TRUE(WaitOutput());
  UnlockBoard(0);
  EXPECT_EQ(g_boards[0].status, kStatusTimeout);
  EXPECT_NE(IEEE488_FLAGS[0] & 0x04, 0) << "ERR collected";
}

TEST_F(NativeBenchTest, ServiceRequestIsSeenOnItsRisingEdge) {
  ieee488_initialize(21, 0);
  EXPECT_EQ(ieee488_inp(2) & 0x40, 0u);
  // The board requests service itself: the line rises, and the chip sees it once.
  ieee488_outp(3, 0x40);
  ieee488_outp(3, 0x00);
  EXPECT_EQ(ieee488_inp(2) & 0x40, 0x40u);
  EXPECT_EQ(ieee488_inp(2) & 0x40, 0u);
  // The meter holds SRQ (a message is available and *SRE asks for it).
  Command(0x55);
  Command(0x25);
  ieee488_outp(5, 0x10);
  WaitFor(1, 0x02);
  for (char c : std::string("*SRE 16;*IDN?")) Data(static_cast<u8>(c));
  Data('\n', true);
  EXPECT_TRUE(bench->bus().srq());
  EXPECT_EQ(ieee488_inp(2) & 0x40, 0x40u) << "its rising edge";
  // With SRQ held by the meter, the board's own request makes no edge.
  ieee488_outp(3, 0x40);
  ieee488_outp(3, 0x00);
  EXPECT_EQ(ieee488_inp(2) & 0x40, 0u);
}

TEST_F(NativeBenchTest, TwoBoardsOnOneBus) {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.boards.push_back({1, "plain", 0x300, 1, true, 0});  // on board 0's cable
  Start(layout);
  ieee488_initialize(21, 0);
  ieee488_boardselect(1);
  ieee488_initialize(3, 2);  // a device at address 3
  ieee488_boardselect(0);
  Command(0x55);
  Command(0x23);
  ieee488_outp(5, 0x10);
  WaitFor(1, 0x02);
  Data('X', true);
  ieee488_boardselect(1);
  EXPECT_EQ(ieee488_inp(4) & 0x04, 0x04u) << "board 1 is addressed to listen";
  const u32 s1 = WaitFor(1, 0x01);
  EXPECT_EQ(s1 & 0x10, 0x10u) << "the byte came with END";
  EXPECT_EQ(ieee488_inp(0), static_cast<u32>('X'));
}

}  // namespace
}  // namespace gpbus::test

namespace gpbus::test {
namespace {

// Each board on its own cable, as real boards are: bringing one up as
// system controller leaves the other's bus alone.
TEST_F(NativeBenchTest, EachBoardControlsItsOwnCable) {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.boards.push_back({1, "plain", 0x300, 1, true, -1});
  layout.instruments.push_back({"meter", 5, {}, 1});  // a second meter, on board 1's cable
  Start(layout);
  ieee488_initialize(21, 0);
  ieee488_boardselect(1);
  ieee488_initialize(21, 0);
  EXPECT_EQ(ieee488_inp(4) & 0x80, 0x80u);
  ieee488_boardselect(0);
  EXPECT_EQ(ieee488_inp(4) & 0x80, 0x80u) << "board 0 is still controller in charge";
  for (int board : {0, 1}) {
    u64 held_us = 0;
    EXPECT_EQ(WithoutIfcLength(bench->Trace(board), &held_us), "IFC\n") << "one IFC on cable " << board;
    EXPECT_GE(held_us, 2000u);
  }
  const std::string far_trace = bench->Trace(1);

  const std::string text = "MTA LISTEN 5 DATA '*IDN?' END";
  u32 status = 0xDEAD;
  EXPECT_EQ(ieee488_transmit(text.data(), static_cast<u32>(text.size()), &status), 0u);
  auto* near = dynamic_cast<sim::Ieee4882Device*>(bench->bench().instrument(5, 0));
  auto* far = dynamic_cast<sim::Ieee4882Device*>(bench->bench().instrument(5, 1));
  ASSERT_NE(near, nullptr);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(near->messages().size(), 1u) << "the meter on board 0's cable heard it";
  EXPECT_TRUE(far->messages().empty()) << "the one on board 1's cable did not";
  EXPECT_EQ(bench->Trace(1), far_trace) << "nothing crossed to board 1's cable";
}

}  // namespace
}  // namespace gpbus::test
