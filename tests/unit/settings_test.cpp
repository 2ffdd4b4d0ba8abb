// The board settings: what each setter stores, and what it asks of the
// foreign library.
#include <gtest/gtest.h>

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

class ForeignSettingsTest : public ForeignBoardTest {};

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
