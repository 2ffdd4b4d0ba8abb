// Threads on one foreign board: each operation's call into the foreign
// library and its reading of user_ibsta and user_ibcnt run under the board's
// lock, so no other thread's call comes between them and every count is the
// caller's own. (The simulated library lets other threads run as each call
// returns, as a driver returning through the system does.)
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gpbuslib.h"
#include "support/foreign_fixture.h"

namespace gpbus::test {
namespace {

class ForeignThreadsTest : public ForeignBoardTest {};

TEST_F(ForeignThreadsTest, EveryThreadReadsItsOwnCountsAndBytes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  auto add_device = Fn<i32 (*)(i32, i32, i32)>("gpbsim_foreign_add_device");
  auto respond = Fn<void (*)(i32, const char*, i32, i32)>("gpbsim_foreign_device_respond");
  std::vector<i32> devices;
  for (int t = 0; t < kThreads; ++t) devices.push_back(add_device(0, t + 1, -1));
  ieee488_initialize(21, 0);

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ieee488_boardselect(0);
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        // A length of this thread's own in every round: another's count cannot pass for it.
        const std::string answer(static_cast<std::size_t>(1 + t + kThreads * (round % 7)), static_cast<char>('a' + t));
        u32 status = 0xDEAD;
        if (ieee488_send(t + 1, "Q?", 2, &status) != 0) {
          failures[t] = "send status " + std::to_string(status);
          break;
        }
        respond(devices[t], answer.data(), static_cast<i32>(answer.size()), 1);
        char buffer[64] = {};
        u32 count = 0xDEAD;
        const u32 result = ieee488_enter(buffer, sizeof buffer, &count, t + 1, &status);
        if (result != 0 || std::string(buffer, count) != answer) {
          failures[t] = "round " + std::to_string(round) + ": enter " + std::to_string(result) + " gave " +
                        std::to_string(count) + " bytes '" + std::string(buffer, count < 64 ? count : 0) +
                        "' for '" + answer + "'";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace gpbus::test
