// The bench file: boards, their cables and the instruments on them, what
// the reader refuses, and the cables a bench builds from it.
#include <gtest/gtest.h>

#include <string>

#include "board/bench.h"
#include "instruments/ieee4882_device.h"

namespace gpbus::sim {
namespace {

TEST(BenchFile, BoardsCablesAndInstruments) {
  BenchLayout layout;
  std::string error;
  ASSERT_TRUE(ParseBench("# two boards on one cable, a third on its own\n"
                         "board 0 plain port=0x2B8\n"
                         "board 1 plain port=0x300 step=2 reported=no cable=0\n"
                         "board 2 plain port=0x320\n"
                         "instrument meter 5 value=2.5\n"
                         "instrument block 305 board=2 size=16\n",
                         &layout, &error))
      << error;
  ASSERT_EQ(layout.boards.size(), 3u);
  EXPECT_EQ(layout.boards[0].cable, -1);
  EXPECT_EQ(layout.boards[1].cable, 0);
  EXPECT_EQ(layout.boards[1].step, 2);
  EXPECT_FALSE(layout.boards[1].reported);
  EXPECT_EQ(CableOf(layout.boards[1]), 0);
  EXPECT_EQ(CableOf(layout.boards[2]), 2);
  ASSERT_EQ(layout.instruments.size(), 2u);
  EXPECT_EQ(layout.instruments[0].board, 0);
  EXPECT_EQ(layout.instruments[1].board, 2);
  EXPECT_EQ(layout.instruments[1].address, 305);
  EXPECT_EQ(layout.instruments[1].options.count("board"), 0u) << "board= is the bench's, not the kind's";
  EXPECT_EQ(layout.instruments[1].options.at("size"), "16");
}

TEST(BenchFile, WhatTheReaderRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"board 4 plain port=0x300", "line 1: expected: board <0-3>"},
      {"board 0 turbo port=0x300", "line 1: unknown board kind 'turbo' (known: plain, fifo, extended)"},
      {"board 0 fifo port=0x300 step=2", "line 1: bad board option 'step=2' (a fifo board has no step)"},
      {"board 0 extended port=0x300 depth=1", "line 1: bad board option 'depth=1' (the extended board's FIFO"},
      {"board 0 extended port=0x300 depth=2048", "line 1: bad board option 'depth=2048'"},
      {"board 0 plain port=0x300 depth=64", "line 1: bad board option 'depth=64'"},
      {"board 0 plain", "line 1: a board needs port=<base>"},
      {"board 1 plain port=0x300 cable=1", "line 1: bad cable '1'"},
      {"board 1 plain port=0x300 cable=x", "line 1: bad cable 'x'"},
      {"board 1 plain port=0x300 cable=2", "line 1: board 1: cable=2 names no board on the bench with a cable of its own"},
      {"board 0 plain port=0x2B8\nboard 1 plain port=0x300 cable=0\nboard 2 plain port=0x320 cable=1",
       "line 3: board 2: cable=1 names no board on the bench with a cable of its own"},
      {"board 1 plain port=0x300\nboard 1 plain port=0x310", "line 2: board 1 given twice"},
      {"board 0 plain port=0x2B8\ninstrument meter 5 board=2", "line 2: instrument at 5: board=2 is not on the bench"},
      {"instrument meter 5 board=4", "line 1: bad board '4' (0 to 3)"},
      {"instrument meter 31", "line 1: bad address '31': primary addresses are 0 to 30"},
      {"instrument meter", "line 1: expected: instrument <kind>"},
      {"toaster 5", "line 1: unknown item 'toaster'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BenchLayout layout;
    std::string error;
    EXPECT_FALSE(ParseBench(c.text, &layout, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(BenchFile, BoardKinds) {
  BenchLayout layout;
  std::string error;
  ASSERT_TRUE(ParseBench("board 0 fifo port=0x2B8\nboard 1 extended port=0x300 depth=512\nboard 2 extended port=0x340\n"
                         "board 3 extended port=0x380 depth=100\n",
                         &layout, &error))
      << error;
  ASSERT_EQ(layout.boards.size(), 4u);
  EXPECT_EQ(layout.boards[3].depth, 100) << "any depth from 2 to 1024";
  EXPECT_EQ(layout.boards[0].kind, "fifo");
  EXPECT_EQ(layout.boards[1].kind, "extended");
  EXPECT_EQ(layout.boards[1].depth, 512);
  EXPECT_EQ(layout.boards[2].depth, 64) << "the default depth";
}

TEST(BenchFile, EachBoardHasItsOwnCableUnlessItJoinsOne) {
  BenchLayout layout;
  std::string error;
  ASSERT_TRUE(ParseBench("board 0 plain port=0x2B8\nboard 1 plain port=0x300 cable=0\n"
                         "board 2 plain port=0x320\ninstrument meter 5\ninstrument meter 5 board=2\n",
                         &layout, &error))
      << error;
  ManualClock clock;
  Bench bench(layout, &clock);
  ASSERT_TRUE(bench.ok()) << bench.error();
  EXPECT_EQ(bench.bus(0), &bench.bus());
  EXPECT_EQ(bench.bus(1), &bench.bus()) << "board 1 joins board 0's cable";
  ASSERT_NE(bench.bus(2), nullptr);
  EXPECT_NE(bench.bus(2), &bench.bus());
  EXPECT_EQ(bench.bus(3), nullptr);
  ASSERT_NE(bench.instrument(5), nullptr);
  ASSERT_NE(bench.instrument(5, 2), nullptr);
  EXPECT_NE(bench.instrument(5), bench.instrument(5, 2)) << "one meter on each cable";
  EXPECT_EQ(bench.instrument(5, 1), bench.instrument(5)) << "board 1's cable is board 0's";

  // One trace per cable.
  bench.bus().Note("on cable 0");
  bench.bus(2)->Note("on cable 2");
  EXPECT_EQ(bench.TraceText(), "# cable 0\non cable 0\n# cable 2\non cable 2\n");
  bench.ClearTrace();
  EXPECT_EQ(bench.TraceText(), "# cable 0\n# cable 2\n");
}

TEST(BenchFile, ALayoutMadeInCodeIsCheckedToo) {
  BenchLayout layout = DefaultBench();
  layout.boards.push_back({1, "plain", 0x300, 1, true, 3});
  ManualClock clock;
  Bench bench(layout, &clock);
  EXPECT_FALSE(bench.ok());
  EXPECT_EQ(bench.error(), "board 1: cable=3 names no board on the bench with a cable of its own");
}

}  // namespace
}  // namespace gpbus::sim
