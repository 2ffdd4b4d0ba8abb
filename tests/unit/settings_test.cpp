// The board settings: what each setter stores, what it refuses, what it
// asks of the foreign library, and the answers of ieee488_feature.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frame/board_state.h"
#include "gpbuslib.h"
#include "support/foreign_fixture.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

class SettingsTest : public LibraryTest {};

TEST_F(SettingsTest, TimeoutIsAtLeastTwoMillisecondsAndOnlyZeroCancelsAWait) {
  struct Case {
    u32 ms;
    u32 stored;
    bool cancels;
  };
  const Case cases[] = {{0, 2, true}, {1, 2, false}, {2, 2, false}, {3000, 3000, false}};
  for (const Case& c : cases) {
    g_process.wait_cancel = false;
    ieee488_settimeout(c.ms);
    EXPECT_EQ(g_boards[0].timeout_ms, c.stored) << c.ms;
    EXPECT_EQ(g_boards[0].lock_wait_ms, c.stored) << c.ms;
    EXPECT_EQ(g_process.wait_cancel.load(), c.cancels) << c.ms;
  }
  EXPECT_EQ(g_boards[1].timeout_ms, 10000u) << "only the current board";
  EXPECT_EQ(g_boards[0].initialised, 0) << "a setting initialises nothing";
}

// The port settings act on board 1, native and initialised, in the state
// each case gives.
TEST_F(SettingsTest, SetportMovesOnlyANativeBoardTheDriverDoesNotList) {
  struct Case {
    const char* what;
    int board;
    u32 port;
    u16 base, step, driver_id;
    i8 foreign;
    u16 expected;
  };
  const Case cases[] = {
      {"an unlisted board", 1, 0x300, 0, 1, kNoDriverBoard, -1, 0x300},
      {"the low 16 bits", 1, 0x10300, 0, 1, kNoDriverBoard, -1, 0x300},
      {"port 256 is the lowest", 1, 0x100, 0x2B8, 1, kNoDriverBoard, -1, 0x100},
      {"a port below 256", 1, 0xFF, 0x2B8, 1, kNoDriverBoard, -1, 0x2B8},
      {"696 with spacing 3", 1, 0x300, 696, 3, kNoDriverBoard, -1, 696},
      {"696 with spacing 2", 1, 0x300, 696, 2, kNoDriverBoard, -1, 0x300},
      {"a driver-reported board", 1, 0x300, 0x2B8, 1, 1, -1, 0x2B8},
      {"a foreign board", 1, 0x300, 0, 1, kNoDriverBoard, 0, 0},
      {"board 4", 4, 0x300, 0, 1, kNoDriverBoard, -1, 0},
      {"board -1", -1, 0x300, 0, 1, kNoDriverBoard, -1, 0},
  };
  Open();
  for (const Case& c : cases) {
    BoardState& board = g_boards[1];
    board = InitialBoardState(1);
    board.port_base = c.base;
    board.io_step = c.step;
    board.driver_id = c.driver_id;
    board.foreign_board = c.foreign;
    board.initialised = 1;
    ieee488_setport(c.board, c.port);
    EXPECT_EQ(board.port_base, c.expected) << c.what;
    EXPECT_EQ(board.io_step, c.step) << c.what;
    EXPECT_EQ(board.initialised, 1) << c.what;
  }
  EXPECT_TRUE(device->Requests().empty()) << "nothing goes to the driver";
}

TEST_F(SettingsTest, SetportextOverridesTheDriverUnlessTheSpacingIsOne) {
  struct Case {
    const char* what;
    u16 driver_id;
    i8 foreign;
    u16 port, step;
    u16 base_after, step_after;
  };
  const Case cases[] = {
      {"spacing 2 on a reported board", 1, -1, 0x300, 2, 0x300, 2},
      {"spacing 1 on a reported board", 1, -1, 0x300, 1, 0x2B8, 1},
      {"spacing 1 on an unlisted board", kNoDriverBoard, -1, 0x300, 1, 0x300, 1},
      {"a foreign board", kNoDriverBoard, 0, 0x300, 2, 0x2B8, 1},
  };
  Open();
  for (const Case& c : cases) {
    BoardState& board = g_boards[2];
    board = InitialBoardState(2);
    board.port_base = 0x2B8;
    board.driver_id = c.driver_id;
    board.foreign_board = c.foreign;
    board.initialised = 1;
    ieee488_setportext(2, c.port, c.step);
    EXPECT_EQ(board.port_base, c.base_after) << c.what;
    EXPECT_EQ(board.io_step, c.step_after) << c.what;
    EXPECT_EQ(board.initialised, 1) << c.what;
  }
  ieee488_setportext(4, 0x300, 2);
  ieee488_setportext(-1, 0x300, 2);
  for (u32 b = 0; b < kBoardCount; ++b) EXPECT_NE(g_boards[b].port_base, 0x300u + (b == 2 ? 1 : 0)) << b;
}

TEST_F(SettingsTest, SetcrystalOnAnyBoardByNumber) {
  Open();
  g_boards[3].foreign_board = 1;
  ieee488_setcrystal(3, 20);
  ieee488_setcrystal(0, 16);
  ieee488_setcrystal(4, 12);
  ieee488_setcrystal(-1, 12);
  EXPECT_EQ(g_boards[3].clock, 20) << "foreign boards too";
  EXPECT_EQ(g_boards[0].clock, 16);
  EXPECT_EQ(g_boards[1].clock, 8);
  EXPECT_EQ(g_boards[2].clock, 8);
}

TEST_F(SettingsTest, OutputEndOfStringPairUnderTheLock) {
  struct Case {
    u8 first;
    int second;
    u8 eos, eos2, eos2_set;
  };
  const Case cases[] = {
      {0x0D, 0x0A, 0x0D, 0x0A, 1},
      {0x0A, 0, 0x0A, 0, 0},
      {0x0A, 0x100, 0x0A, 0, 1},  // a NUL as the second character
      {0x3B, -1, 0x3B, 0xFF, 1},
  };
  Open();
  for (const Case& c : cases) {
    ieee488_setoutputEOS(c.first, c.second);
    EXPECT_EQ(g_boards[0].output_eos, c.eos) << c.second;
    EXPECT_EQ(g_boards[0].output_eos2, c.eos2) << c.second;
    EXPECT_EQ(g_boards[0].output_eos2_set, c.eos2_set) << c.second;
  }
  g_boards[0].lock_wait_ms = 0;
  HeldLock held(0);
  ieee488_setoutputEOS(0x0D, 0x0A);
  EXPECT_EQ(g_boards[0].output_eos, 0x3B) << "the lock not had: nothing changes";
  EXPECT_EQ(g_boards[0].output_eos2, 0xFF);
}

TEST_F(SettingsTest, InputEndOfStringAtnModeAndExtendedModeOfTheCurrentBoard) {
  Open();
  g_boards[0].initialised = 1;
  ieee488_setinputEOS(0x0D);
  EXPECT_EQ(g_boards[0].input_eos, 0x0D);
  EXPECT_EQ(ieee488_setatnmode(3), 0u);
  EXPECT_EQ(g_boards[0].atn_mode, 3);

  // Extended mode follows the extension block's presence.
  ieee488_enable_488ex(1);
  EXPECT_EQ(g_boards[0].ext_enabled, 0) << "a board without the extension block";
  g_boards[0].ext_present = 1;
  ieee488_enable_488ex(7);
  EXPECT_EQ(g_boards[0].ext_enabled, 1);
  ieee488_enable_488ex(0);
  EXPECT_EQ(g_boards[0].ext_enabled, 0);

  EXPECT_EQ(g_boards[1].input_eos, 0x0A) << "only the current board";
  EXPECT_EQ(g_boards[0].initialised, 1);
  EXPECT_TRUE(device->Requests().empty());
}

TEST_F(SettingsTest, SourceDelayBitsAndTheControlWord) {
  struct Case {
    int on;
    int value;
    bool extended;
    u16 bits;
    bool enabled;
  };
  // One row for each entry of the source-delay table, then the ways off.
  const Case cases[] = {
      {1, -5, true, 0x0000, true},    {1, 100, true, 0x0000, true},  {1, 120, true, 0x0400, true},
      {1, 150, true, 0x0400, true},   {1, 200, true, 0x0800, true},  {1, 250, true, 0x0C00, true},
      {1, 300, true, 0x4000, true},   {1, 350, true, 0x4400, true},  {1, 500, true, 0x4C00, true},
      {1, 600, true, 0x4C00, true},   {0, 350, true, 0x4400, false}, {0, 351, true, 0x4C00, false},
      {0, 100, false, 0x4400, false}, {1, 120, false, 0x4C00, false}, {1, 600, false, 0x4C00, false},
  };
  Open();
  for (const Case& c : cases) {
    BoardState& board = g_boards[0];
    board.initialised = 1;
    board.ext_present = board.ext_enabled = c.extended ? 1 : 0;
    board.ext_control = 0x6D00;
    device->Clear();
    ieee488_enable_488sd(c.on, c.value);
    SCOPED_TRACE(std::to_string(c.on) + ", " + std::to_string(c.value) + (c.extended ? " extended" : ""));
    EXPECT_EQ(board.sd_bits, c.bits);
    EXPECT_EQ(board.sd_enabled, c.enabled ? 1 : 0);
    // The kept bits of 0x6D00 are 0x2100; the no-EOI bit is set, 0x0200 when on.
    const u16 control = static_cast<u16>(0x2100 | c.bits | 0x2000 | (c.enabled ? 0x0200 : 0));
    EXPECT_EQ(board.ext_control, control);
    char write[32];
    std::snprintf(write, sizeof write, "W 2000 %02X\n", control);
    EXPECT_EQ(device->AccessTrace(), write) << "one word at the control register";
  }
}

TEST_F(SettingsTest, SourceDelayInitialisesTheBoardAndNeedsTheDriver) {
  Open();
  ieee488_enable_488sd(0, 0);
  EXPECT_EQ(g_boards[0].initialised, 1);
  const std::string trace = device->AccessTrace();
  EXPECT_NE(trace.find("W 5 1E\nW 5 16\nW 2000 6500\n"), std::string::npos) << trace;

  ResetLibraryState();
  device.reset();
  EnsureOpen();
  g_boards[0].sd_bits = 0x0400;
  ieee488_enable_488sd(1, 600);
  EXPECT_EQ(g_boards[0].sd_bits, 0x0400) << "no port driver: nothing changes";
}

TEST_F(SettingsTest, FeatureAnswersOfANativeBoard) {
  Open();
  BoardState& board = g_boards[0];
  board.has_fifo = 1;
  board.port_base = 0x2C0;
  board.io_step = 2;
  board.clock = 20;
  board.timeout_ms = 3000;
  board.input_eos = 0x0A;
  board.output_eos = 0xFF;
  board.output_eos2 = 0x80;
  board.dma_channel = 0x0403;
  board.atn_mode = 1;
  board.ext_enabled = 0;
  board.sd_enabled = 1;
  struct Case {
    int n;
    i32 answer;
  };
  const Case cases[] = {
      {0, 1},    {1, 0},   {2, 1},      {3, 1},   {100, 0x2C0}, {101, 2},   {102, 20},  {200, 3000},
      {201, 10}, {202, -1}, {203, -128}, {204, 0}, {205, 7},     {206, 1},   {207, 0},   {208, 1},
      {10000, -1}, {7, 0},  {-1, 0},     {99, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ieee488_feature(c.n), c.answer) << c.n;
  board.dma_channel = 0x0001;
  EXPECT_EQ(ieee488_feature(205), 1);
  board.has_fifo = 0;
  board.ext_present = 1;
  EXPECT_EQ(ieee488_feature(0), 1);
  EXPECT_EQ(ieee488_feature(3), 0);
  board.driver_id = 2;
  EXPECT_EQ(ieee488_feature(2), 0);

  g_boards[0].lock_wait_ms = 0;
  HeldLock held(0);
  EXPECT_EQ(ieee488_feature(100), 0) << "the lock not had";
}

class ForeignSettingsTest : public ForeignBoardTest {};

TEST_F(ForeignSettingsTest, FeatureAnswersOfAForeignBoard) {
  struct Case {
    int n;
    i32 answer;
  };
  const Case cases[] = {{0, 1}, {1, 0}, {3, 1}, {7, 0}, {10000, 0}, {204, 0}, {100, 0}};
  for (const Case& c : cases) EXPECT_EQ(ieee488_feature(c.n), c.answer) << c.n;
  EXPECT_EQ(sim->Log(), "") << "nothing asked of the foreign library";
}

TEST_F(ForeignSettingsTest, PortSettingsLeaveAForeignBoardAndSourceDelayDoesNothing) {
  ieee488_setport(0, 0x300);
  ieee488_setportext(0, 0x300, 2);
  EXPECT_EQ(g_boards[0].port_base, 0);
  ieee488_enable_488sd(1, 120);
  EXPECT_EQ(g_boards[0].sd_bits, 0x4C00);
  EXPECT_EQ(g_boards[0].initialised, 1) << "brought up through the foreign library";
}

TEST_F(ForeignSettingsTest, TimeoutPicksTheForeignCodeOfTheNextNominalTime) {
  struct Case {
    u32 ms;
    int code;
  };
  // Codes 6 to 17: 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000 ms, then above.
  const Case cases[] = {{0, 6},     {2, 6},     {3, 6},          {4, 7},      {10, 7},
                        {11, 8},    {1000, 11}, {1001, 12},      {300000, 16}, {300001, 17},
                        {0xFFFFFFFF, 17}};
  for (const Case& c : cases) {
    sim->ClearLog();
    ieee488_settimeout(c.ms);
    EXPECT_EQ(sim->Log(), "ibtmo(0, " + std::to_string(c.code) + ")\n") << c.ms;
  }
}

}  // namespace
}  // namespace gpbus::test
