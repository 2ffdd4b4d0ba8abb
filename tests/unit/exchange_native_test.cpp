// The message exchange on a scripted native board: register sequences the
// bus trace cannot show (when ATN is taken back during a read, what the
// SRQ test reads and collects, the parallel poll's pause), and the frame's
// failures of every operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/board_state.h"
#include "gpbuslib.h"
#include "support/guarded_buffer.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

class NativeExchangeTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Open();
    g_boards[0].initialised = 1;
  }
  // A chip that takes every byte at once, holds ATN as controller in
  // charge, and has a byte waiting; status 1 reads s1.
  void Chip(u32 s1) {
    device->Clear();
    device->Script(0, 1, {s1});
    device->Script(0, 2, {0x08});
    device->Script(0, 4, {0x80});
    device->Script(0, 6, {21});
    device->Script(0, 0, {0x41});
  }
};

const std::string kStandby = "R 4\nW 5 10\nR 4\nR 4\nR 4\nR 4\n";
// Take control with ATN held already, UNL, UNT and talk address 5, listen,
// the end-of-string register and register A.
const std::string kEnterAddressing = "R 4\nW 0 3F\nR 1\nW 0 5F\nR 1\nR 4\nW 0 45\nR 1\nW 5 13\nW 7 0A\nW 5 94\n";
const std::string kEnterFinish = "R 4\nW 0 5F\nR 1\nW 5 1C\n" + kStandby + "W 5 80\n";

TEST_F(NativeExchangeTest, EnterRegisterSequences) {
  struct Case {
    const char* name;
    u8 atn_mode;
    u32 s1;
    u32 max_count;
    std::string read;  // between the standby and the finish
  };
  const std::vector<Case> cases = {
      // The chip takes ATN itself on END; it holds ATN already, so no wait.
      {"ATN mode 0, END", 0, 0x13, 100, "R 1\nR 1\nR 0\nR 4\n"},
      // ATN taken before the only byte is read.
      {"ATN mode 1, max_count 1", 1, 0x03, 1, "R 1\nR 1\nW 5 11\nR 1\nR 0\n"},
      // ATN taken before the END byte is read, and waited for once.
      {"ATN mode 1, END", 1, 0x13, 100, "R 1\nR 1\nW 5 11\nR 1\nR 0\nR 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_boards[0].atn_mode = c.atn_mode;
    Chip(c.s1);
    GuardedBuffer buffer(c.max_count);
    u32 count = 0;
    u32 stored = 0xDEAD;
    EXPECT_EQ(ieee488_enter(buffer.data(), c.max_count, &count, 5, &stored), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer.At(0), 'A');
    const std::string take_on_end = c.atn_mode == 0 ? "W 5 1A\n" : "";
    EXPECT_EQ(device->AccessTrace(), kEnterAddressing + take_on_end + kStandby + c.read + kEnterFinish);
  }
}

TEST_F(NativeExchangeTest, SrqRaisesAndDropsTheBoardsOwnRequestAndCollectsOnlyTheFirstRead) {
  struct Case {
    std::vector<u32> s2;  // the two status-2 reads
    u8 answer;
    u16 flags;
  };
  const Case cases[] = {
      {{0x08, 0x40}, 0, 0x0800},  // the own request made the edge: nobody else holds SRQ
      {{0x40, 0x00}, 1, 0x4000},  // no edge: the line was up already
  };
  for (const Case& c : cases) {
    IEEE488_FLAGS[0] = 0;
    Chip(0x00);
    device->Script(0, 2, c.s2);
    EXPECT_EQ(ieee488_srq(), c.answer);
    EXPECT_EQ(IEEE488_FLAGS[0], c.flags);
    EXPECT_EQ(device->AccessTrace(), "R 4\nR 2\nW 3 40\nW 3 00\nR 2\n");
  }
  // The event reads status 2 once more and answers the latch, then clears it.
  device->Clear();
  EXPECT_EQ(ieee488_srqevent(), 1);
  EXPECT_EQ(ieee488_srqevent(), 0);
  EXPECT_EQ(device->AccessTrace(), "R 2\nR 2\n");
}

TEST_F(NativeExchangeTest, ParallelPollListensPollsAndPauses) {
  Chip(0x00);
  device->Script(0, 5, {0x24});
  u8 response = 0;
  ieee488_ppoll(&response);
  EXPECT_EQ(response, 0x24);
  std::string pause;
  for (int i = 0; i < 10; ++i) pause += "R 4\n";
  EXPECT_EQ(device->AccessTrace(), "R 4\nW 5 13\nW 5 1D\n" + pause + "R 5\nW 5 1C\n" + kStandby);
}

// With the lock held elsewhere nothing reaches the bus; each operation
// fails as its frame says.
TEST_F(NativeExchangeTest, LockFailures) {
  g_boards[0].lock_wait_ms = 0;
  HeldLock held(0);
  device->Clear();
  char buffer[4] = {'x', 'x', 'x', 'x'};
  u32 count = 0xDEAD;
  u8 byte = 0xA5;
  struct Case {
    const char* name;
    std::function<u32(u32*)> call;
    u32 stored;  // what the status pointer holds afterwards
  };
  const std::vector<Case> cases = {
      {"send", [](u32* s) { return ieee488_send(5, "A", 1, s); }, 0},
      {"receive", [&](u32* s) { return ieee488_receive(buffer, 4, &count, s); }, 0x1234},
      {"enter", [&](u32* s) { return ieee488_enter(buffer, 4, &count, 5, s); }, 0},
      {"spoll", [&](u32* s) { return ieee488_spoll(5, &byte, s); }, 0},
  };
  for (const Case& c : cases) {
    u32 stored = 0x1234;
    EXPECT_EQ(c.call(&stored), GPBUS_STATUS_TIMEOUT) << c.name;
    EXPECT_EQ(stored, c.stored) << c.name;
  }
  EXPECT_EQ(ieee488_srq(), 0);
  EXPECT_EQ(ieee488_srqevent(), 0);
  ieee488_ppoll(&byte);
  EXPECT_EQ(byte, 0xA5);
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  EXPECT_TRUE(device->Requests().empty());
}

}  // namespace
}  // namespace gpbus::test
