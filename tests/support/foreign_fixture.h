// Fixtures with the simulated foreign GPIB library installed where the
// library looks for it.
#pragma once

#include <memory>
#include <string>

#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/abi.h"
#include "support/foreign_sim.h"
#include "support/library_fixture.h"
#include "support/settings_file.h"

namespace gpbus::test {

class ForeignTest : public LibraryTest {
 protected:
  void SetUp() override {
    RemoveForeignLibraries();
    LibraryTest::SetUp();
  }
  void TearDown() override {
    sim.reset();
    LibraryTest::TearDown();  // unloads the library's copy
    RemoveForeignLibraries();
    RemoveSettings();
  }
  // Installs a build and loads the same module for control, before the library opens.
  void Install(ForeignPlace place, ForeignBuild build, u32 boards = 0x1) {
    const std::string path = InstallForeignLibrary(place, build);
    sim = std::make_unique<ForeignSim>(path);
    ASSERT_TRUE(sim->loaded()) << path;
    sim->SetBoards(boards);
  }
  std::unique_ptr<ForeignSim> sim;
};

// Board 0 bound to foreign board 0 of an accepted library.
class ForeignBoardTest : public ForeignTest {
 protected:
  void SetUp() override {
    ForeignTest::SetUp();
    Install(ForeignPlace::kByName, ForeignBuild::kAccepted, 0x1);
    EnsureOpen();
    ASSERT_EQ(g_boards[0].foreign_board, 0);
    sim->ClearLog();
  }
  template <typename F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(sim->Symbol(name));
  }
};

}  // namespace gpbus::test
