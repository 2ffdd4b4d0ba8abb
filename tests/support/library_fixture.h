// A fixture that gives every test a library as freshly loaded, with the
// scripted device standing in for the port driver and the virtual clock
// in place of the machine's: a wait's outcome never depends on how busy
// the machine is.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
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

// Threads meet: each of n that calls ArriveAndWait goes on once all n have
// called it. Used once. (A mutex and a condition variable: MinGW's
// std::barrier can miss a wake-up and leave its threads waiting for ever.)
class Rendezvous {
 public:
  explicit Rendezvous(int n) : waiting_(n) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) {
      all_here_.notify_all();
      return;
    }
    all_here_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int waiting_;
};

// Another thread holds a board's lock from construction to destruction.
class HeldLock {
 public:
  explicit HeldLock(u32 board) {
    holder_ = std::thread([this, board] {
      platform::LockWait(g_process.board_mutex[board], 0xFFFFFFFF);
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return release_; });
      platform::LockRelease(g_process.board_mutex[board]);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~HeldLock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    holder_.join();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::thread holder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool release_ = false;
};

}  // namespace gpbus::test
