// Per-thread board selection: slot assignment under concurrency, the 33rd
// thread, reused thread ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

using ThreadSlotsTest = LibraryTest;

TEST_F(ThreadSlotsTest, ThreadsRegisteringTogetherGetDistinctConsecutiveSlots) {
  for (int round = 0; round < 20; ++round) {
    ResetLibraryState();
    ASSERT_EQ(CurrentSlot(), 0);
    constexpr int kThreads = kThreadSlotCount - 1;
    std::vector<i32> slots(kThreads, -1);
    Rendezvous start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.ArriveAndWait();
        slots[t] = CurrentSlot();
      });
    }
    for (std::thread& t : threads) t.join();
    std::sort(slots.begin(), slots.end());
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(slots[t], t + 1) << "round " << round;
    EXPECT_EQ(g_thread_slots.count.load(), kThreadSlotCount);
  }
}

TEST_F(ThreadSlotsTest, ThirtyThirdThreadSharesTheFirstThreadsSelection) {
  EnsureOpen();
  g_boards[1].port_base = 0x300;
  ASSERT_EQ(CurrentSlot(), 0);
  // 31 more threads stay alive, so that no thread id is reused.
  constexpr int kOthers = kThreadSlotCount - 1;
  Rendezvous registered(kOthers + 1);
  Rendezvous done(kOthers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kOthers; ++t) {
    threads.emplace_back([&] {
      CurrentSlot();
      registered.ArriveAndWait();
      done.ArriveAndWait();
    });
  }
  registered.ArriveAndWait();
  i32 extra_slot = -1;
  std::thread extra([&] {
    extra_slot = CurrentSlot();
    ieee488_boardselect(1);
  });
  extra.join();
  done.ArriveAndWait();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(extra_slot, 0);
  EXPECT_EQ(g_thread_slots.count.load(), kThreadSlotCount);
  EXPECT_EQ(CurrentBoard(), 1u);
}

TEST_F(ThreadSlotsTest, ReusedThreadIdFindsItsOldSlotAndSelection) {
  CurrentSlot();
  std::thread first([] { EXPECT_EQ(SlotOfThread(0x7777), 1); });
  first.join();
  g_thread_slots.slots[1].board.store(2);
  std::thread second([] {
    EXPECT_EQ(SlotOfThread(0x7777), 1);
    EXPECT_EQ(g_thread_slots.slots[SlotOfThread(0x7777)].board.load(), 2u);
  });
  second.join();
  EXPECT_EQ(g_thread_slots.count.load(), 2);
}

TEST_F(ThreadSlotsTest, BoardSelectStoresOnlyBoardsThatExist) {
  EnsureOpen();
  g_boards[1].port_base = 0x300;
  g_boards[2].foreign_board = 0;
  struct Case {
    int board;
    u32 expected;
  };
  // Board 3 has neither a port nor a foreign number.
  const Case cases[] = {{1, 1}, {4, 1}, {-1, 1}, {3, 1}, {2, 2}, {0, 0}, {0x7FFFFFFF, 0}};
  for (const Case& c : cases) {
    ieee488_boardselect(c.board);
    EXPECT_EQ(CurrentBoard(), c.expected) << "boardselect(" << c.board << ")";
  }
}

TEST_F(ThreadSlotsTest, EachThreadKeepsItsOwnSelection) {
  EnsureOpen();
  g_boards[1].port_base = 0x300;
  ieee488_boardselect(1);
  u32 other = 99;
  std::thread t([&] { other = CurrentBoard(); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(CurrentBoard(), 1u);
}

}  // namespace
}  // namespace gpbus::test
