// ieee488_inp and ieee488_outp: ports, shadows, locks, and the request bytes
// that reach the port driver.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "port/port_driver.h"
#include "support/board_lock_name.h"
#include "support/child_process.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

using RegisterIoTest = LibraryTest;

TEST_F(RegisterIoTest, InpReadsTheRegisterAtBasePlusStep) {
  Open();
  g_boards[0].io_step = 2;
  device->Script(0, 2 * 4, {0xA5});
  EXPECT_EQ(ieee488_inp(4), 0xA5u);
  const auto accesses = device->Accesses();
  ASSERT_EQ(accesses.size(), 1u);
  EXPECT_EQ(accesses[0].code, kCodePortIn8);
  EXPECT_EQ(accesses[0].offset, 8);
}

TEST_F(RegisterIoTest, RegisterNumbersWrapModulo65536) {
  Open();
  g_boards[0].io_step = 2;
  // 0x2B8 + 0x9000 * 2 = 0x122B8, which is port 0x22B8.
  ieee488_inp(0x9000);
  ieee488_outp(0xFFFF, 0x1234);
  const auto accesses = device->Accesses();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].offset, 0x22B8 - 0x2B8);
  EXPECT_EQ(accesses[1].offset, ((0x2B8 + 0xFFFF * 2) & 0xFFFF) - 0x2B8);
  EXPECT_EQ(accesses[1].value, 0x34u);
}

TEST_F(RegisterIoTest, OutpKeepsTheEndOfStringShadows) {
  struct Case {
    u16 reg;
    int value;
    u8 eos_mode;
    u8 eos_register;
  };
  const Case cases[] = {
      {5, 0x9C, 0x1C, 0x0A},   // auxiliary register A: its end-of-string bits
      {5, 0x94, 0x14, 0x0A},
      {5, 0x13, 0x00, 0x0A},   // an immediate command leaves them
      {5, 0xBC, 0x00, 0x0A},   // register B leaves them
      {7, 0x0D, 0x00, 0x0D},
      {7, 0x1FF, 0x00, 0xFF},  // the low byte only
      {6, 0x0D, 0x00, 0x0A},
  };
  for (bool foreign : {false, true}) {
    for (const Case& c : cases) {
      ResetLibraryState();
      EnsureOpen();
      if (foreign) {
        g_boards[0].foreign_board = 0;
        g_boards[0].port_base = 0;
      }
      device->Clear();
      EXPECT_EQ(ieee488_outp(c.reg, c.value), 0u);
      EXPECT_EQ(g_boards[0].eos_mode, c.eos_mode) << c.reg << "," << c.value;
      EXPECT_EQ(g_boards[0].eos_register, c.eos_register) << c.reg << "," << c.value;
      const auto accesses = device->Accesses();
      if (foreign) {
        EXPECT_TRUE(accesses.empty());
      } else {
        ASSERT_EQ(accesses.size(), 1u);
        EXPECT_EQ(accesses[0].offset, c.reg);
        EXPECT_EQ(accesses[0].value, static_cast<u32>(c.value & 0xFF));
      }
    }
  }
}

TEST_F(RegisterIoTest, ForeignBoardReadsNothingFromPorts) {
  Open();
  g_boards[0].foreign_board = 0;
  EXPECT_EQ(ieee488_inp(0), 0u);
  EXPECT_TRUE(device->Requests().empty());
}

TEST_F(RegisterIoTest, LockTimeOutSendsNothingAndReturnsZero) {
  Open();
  g_boards[0].lock_wait_ms = 0;  // the lock is held throughout: any limit ends the same way
  device->Script(0, 4, {0xA5});
  HeldLock held(0);
  EXPECT_EQ(ieee488_inp(4), 0u);
  EXPECT_EQ(ieee488_outp(7, 0x0D), 0u);
  EXPECT_TRUE(device->Requests().empty());
  EXPECT_EQ(g_boards[0].eos_register, 0x0A) << "nothing is kept without the lock";
}

TEST_F(RegisterIoTest, LockOfAnotherBoardDoesNotBlock) {
  Open();
  g_boards[0].lock_wait_ms = 0;
  device->Script(0, 4, {0xA5});
  HeldLock held(1);
  EXPECT_EQ(ieee488_inp(4), 0xA5u);
}

TEST_F(RegisterIoTest, AbandonedLockCountsAsObtained) {
  Open();
  const std::string marker = TempPath("gpbus-abandon");
  std::remove(marker.c_str());
  ASSERT_EQ(RunSelf({"--hold-lock", BoardLock(0), "0", marker}), 0);
  ASSERT_TRUE(FileExists(marker));
  std::remove(marker.c_str());
  device->Script(0, 4, {0xA5});
  EXPECT_EQ(ieee488_inp(4), 0xA5u);
  EXPECT_EQ(ieee488_inp(4), 0xA5u) << "the lock was released after the abandoned take";
}

TEST_F(RegisterIoTest, DelayBusyWaitsAfterEveryUnlock) {
  clock.now_us = (0xFFFFFFFFull - 2) * 1000;  // the tick count wraps during the wait
  Open();
  g_process.settings.unlock_delay_ms = 5;
  const u64 before = clock.now_us.load();
  ieee488_inp(0);
  const u64 waited = clock.now_us.load() - before;
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 7000u);
}

// The exact bytes the driver receives.
TEST_F(RegisterIoTest, PortRecordBytes) {
  Open();
  g_boards[1].port_base = 0x300;
  ieee488_boardselect(1);
  device->Script(1, 5, {0x42});
  EXPECT_EQ(PortIn8(1, 0x305), 0x42);
  PortOut16(1, 0x2FE, 0xBEEF);
  const auto requests = device->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<u8> in8 = {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<u8> out16 = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE, 0, 0};
  EXPECT_EQ(requests[0].code, 0x9C406800u);
  EXPECT_EQ(requests[0].in, in8);
  EXPECT_EQ(requests[0].out_size, 1u);
  EXPECT_EQ(requests[1].code, 0x9C40A844u);
  EXPECT_EQ(requests[1].in, out16);
  EXPECT_EQ(requests[1].out_size, 0u);
}

TEST(RegisterIoWithoutDriver, ReadsGiveZeroWithNoRequest) {
  ResetLibraryState();  // no device handler: the system device, which is not there
  EnsureOpen();
  ASSERT_FALSE(PortDriverOpen());
  EXPECT_EQ(ieee488_inp(4), 0u);
  EXPECT_EQ(ieee488_outp(7, 0x0D), 0u);
  EXPECT_EQ(g_boards[0].eos_register, 0x0D);
  EXPECT_EQ(PortIn16(0, 0x2B8), 0);
  ResetLibraryState();
}

TEST_F(RegisterIoTest, FirstCallsFromManyThreadsAllFindTheLibraryOpen) {
  device->Script(0, 4, {0x5A});
  constexpr int kThreads = 16;
  std::vector<u32> values(kThreads, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      values[t] = ieee488_inp(4);
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  for (u32 v : values) EXPECT_EQ(v, 0x5Au);
}

}  // namespace
}  // namespace gpbus::test
