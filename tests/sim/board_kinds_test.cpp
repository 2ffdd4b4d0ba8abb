// The settings, bus controls and probes against the simulated bench, on
// each kind of board: what the probes find, the listener line, the
// extension block's control word, ATN and REN on the bus, and where a
// board answers after its port settings change.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/extended_board.h"
#include "board/fifo_board.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/bench_test.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

class BoardKindsTest : public BenchTest {
 protected:
  using BenchTest::Start;
  // Board 0 of the kind on a cable with a meter at 5 (and at 305), opened and brought up.
  void Start(const std::string& kind) {
    sim::BenchLayout layout;
    sim::BoardLayout board;
    board.kind = kind;
    board.base = 0x2B8;
    board.depth = 32;
    layout.boards.push_back(board);
    layout.instruments.push_back({"meter", 5, {}, 0});
    layout.instruments.push_back({"meter", 305, {}, 0});
    Start(layout);
  }
};

TEST_F(BoardKindsTest, TheProbesFindEachKind) {
  struct Case {
    const char* kind;
    u8 has_fifo, ext_present;
    u16 depth;
    u8 present;
    i32 block_hardware;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 1, 0},
      {"fifo", 1, 0, 0, 1, 1},
      {"extended", 0, 1, 32, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(c.kind);
    EXPECT_EQ(g_boards[0].has_fifo, c.has_fifo);
    EXPECT_EQ(g_boards[0].ext_present, c.ext_present);
    EXPECT_EQ(g_boards[0].ext_enabled, c.ext_present);
    EXPECT_EQ(g_boards[0].fifo_depth, c.depth) << "measured by filling the FIFO";
    EXPECT_EQ(ieee488_board_present(), c.present);
    EXPECT_EQ(ieee488_feature(GPBUS_FEATURE_BLOCK_HARDWARE), c.block_hardware);
    EXPECT_EQ(bench->Trace(), "") << "the probes send nothing on the bus";
    EXPECT_TRUE(bench->Unhandled().empty());
  }
}

TEST_F(BoardKindsTest, ListenerProbeOnEachKind) {
  struct Case {
    const char* kind;
    int address;
    u8 answer;
    const char* trace;
  };
  const Case cases[] = {
      {"plain", 5, 1, ""},  // no listener line: cannot tell, nothing on the bus
      {"plain", 12, 1, ""},
      {"fifo", 5, 1, "ATN 3F UNL\nATN 25 LAD 5\nATN 3F UNL\n"},
      {"fifo", 12, 0, "ATN 3F UNL\nATN 2C LAD 12\nATN 3F UNL\n"},
      {"fifo", 305, 1, "ATN 3F UNL\nATN 23 LAD 3\nATN 65 SAD 5\nATN 3F UNL\n"},
      {"extended", 5, 1, "ATN 3F UNL\nATN 25 LAD 5\nATN 3F UNL\n"},
      {"extended", 12, 0, "ATN 3F UNL\nATN 2C LAD 12\nATN 3F UNL\n"},
      {"extended", 306, 0, "ATN 3F UNL\nATN 23 LAD 3\nATN 66 SAD 6\nATN 3F UNL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " at " + std::to_string(c.address));
    Start(c.kind);
    EXPECT_EQ(ieee488_listener_present(c.address), c.answer);
    EXPECT_EQ(bench->Trace(), c.trace);
    EXPECT_TRUE(bench->Unhandled().empty());
  }
}

TEST_F(BoardKindsTest, SourceDelayWritesTheExtensionControlWord) {
  Start("extended");
  auto* board = dynamic_cast<sim::ExtendedBoard*>(bench->bench().board(0));
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->control(), 0x6D00) << "as initialisation leaves it";
  ieee488_enable_488sd(1, 120);
  EXPECT_EQ(board->control(), 0x2700);
  EXPECT_NE(bench->bench().Report().find("control word 2700 (source delay 0400, on)"), std::string::npos)
      << bench->bench().Report();
  ieee488_enable_488sd(0, 500);
  EXPECT_EQ(board->control(), 0x6D00);
  ieee488_enable_488ex(0);
  ieee488_enable_488sd(1, 120);
  EXPECT_EQ(board->control(), 0x6D00) << "extended mode off: the delay stays off";
  EXPECT_TRUE(bench->Unhandled().empty());
}

TEST_F(BoardKindsTest, CommandsLeaveAtnAssertedUntilAtnReleasesIt) {
  Start("plain");
  const u8 bytes[] = {0x3F, 0x5F};
  u32 status = 0xDEAD;
  EXPECT_EQ(ieee488_commands(bytes, 2, &status), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(bench->Trace(), "ATN 3F UNL\nATN 5F UNT\n");
  EXPECT_TRUE(bench->bus().atn());
  EXPECT_EQ(ieee488_atn(0, &status), 0u);
  EXPECT_FALSE(bench->bus().atn());
  EXPECT_EQ(ieee488_atn(1, &status), 0u);
  EXPECT_TRUE(bench->bus().atn());

  EXPECT_EQ(ieee488_ren(1), 0u);
  EXPECT_TRUE(bench->bus().ren());
  EXPECT_EQ(ieee488_ren(0), 0u);
  EXPECT_FALSE(bench->bus().ren());

  // Brought up without taking control: not controller in charge.
  ieee488_initialize(21, 2);
  bench->bench().ClearTrace();
  EXPECT_EQ(ieee488_atn(1, &status), GPBUS_STATUS_NOT_CONTROLLER);
  EXPECT_EQ(status, GPBUS_STATUS_NOT_CONTROLLER);
  EXPECT_EQ(ieee488_commands(bytes, 2, &status), GPBUS_STATUS_NOT_CONTROLLER);
  EXPECT_EQ(bench->Trace(), "") << "nothing sent";
}

TEST_F(BoardKindsTest, TheChipClockComesFromTheBoardRecord) {
  Start("plain");
  ieee488_setcrystal(0, 16);
  EXPECT_NE(bench->bench().Report().find("clock 8 MHz"), std::string::npos) << "not before initialisation";
  ieee488_initialize(21, 0);
  EXPECT_NE(bench->bench().Report().find("clock 16 MHz"), std::string::npos) << bench->bench().Report();
}

// The driver serves board 1 at the port the bench gives it; the library
// reaches it once its record has that port and the chip's spacing.
TEST_F(BoardKindsTest, AMovedBoardAnswersWhereTheBenchHasIt) {
  sim::BenchLayout layout = sim::DefaultBench();
  sim::BoardLayout unlisted;
  unlisted.index = 1;
  unlisted.base = 0x300;
  unlisted.reported = false;
  layout.boards.push_back(unlisted);
  Start(layout);
  ieee488_boardselect(1);
  EXPECT_EQ(ieee488_feature(GPBUS_FEATURE_BOARD), 0) << "no port known: board 1 cannot be selected";

  ieee488_setport(1, 0x300);
  ieee488_boardselect(1);
  EXPECT_EQ(ieee488_feature(GPBUS_FEATURE_BOARD), 1);
  EXPECT_EQ(ieee488_board_present(), 1) << "the chip answers there";
  EXPECT_EQ(g_boards[1].initialised, 1);

  ieee488_setportext(1, 0x300, 2);  // registers two ports apart: not where the bench has them
  bench->ExpectUnmapped("in 0x030C");  // register 6 at 0x300 + 6 x 2
  EXPECT_EQ(ieee488_board_present(), 0);
  EXPECT_EQ(ieee488_inp(6), 0xFFu) << "no register answers there";
  ieee488_setportext(1, 0x300, 1);
  EXPECT_EQ(ieee488_board_present(), 1);
  EXPECT_TRUE(bench->Unhandled().empty());
}

}  // namespace
}  // namespace gpbus::test
