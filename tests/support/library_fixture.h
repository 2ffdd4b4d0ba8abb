// A fixture that gives every test a library as freshly loaded, with the
// scripted device standing in for the port driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "frame/board_state.h"
#include "frame/library.h"
#include "support/scripted_device.h"

namespace gpbus::test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    device = std::make_unique<ScriptedDevice>();
  }
  void TearDown() override {
    ResetLibraryState();
    device.reset();
  }

  // Opens the library and forgets the requests that opening made.
  void Open() {
    EnsureOpen();
    device->Clear();
  }

  std::unique_ptr<ScriptedDevice> device;
};

}  // namespace gpbus::test
