// A fixture that gives every test a library as freshly loaded, with the
// scripted device standing in for the port driver and the virtual clock
// in place of the machine's: a wait's outcome never depends on how busy
// the machine is.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/platform.h"
#include "support/scripted_device.h"

namespace gpbus::test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    platform::InstallVirtualClock(&clock);
    device = std::make_unique<ScriptedDevice>();
  }
  void TearDown() override {
    ResetLibraryState();
    device.reset();
    platform::InstallVirtualClock(nullptr);
  }

  // Opens the library and forgets the requests that opening made.
  void Open() {
    EnsureOpen();
    device->Clear();
  }

  // Every tick-count reading moves it on by read_cost_us (1 us unless a test
  // says otherwise), so a wait that is never satisfied still ends.
  platform::VirtualClock clock;
  std::unique_ptr<ScriptedDevice> device;
};

// Another thread holds a board's lock from construction to destruction.
class HeldLock {
 public:
  explicit HeldLock(u32 board) {
    holder_ = std::thread([this, board] {
      platform::LockWait(g_process.board_mutex[board], 0xFFFFFFFF);
      held_.store(true);
      held_.notify_one();
      release_.wait(false);
      platform::LockRelease(g_process.board_mutex[board]);
    });
    held_.wait(false);
  }
  ~HeldLock() {
    release_.store(true);
    release_.notify_one();
    holder_.join();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::thread holder_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
};

}  // namespace gpbus::test
