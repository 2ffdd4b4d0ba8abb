// The chip primitives on a scripted device: the register sequences, the
// waits and their time-outs, and what they collect into IEEE488_FLAGS.
#include <gtest/gtest.h>

#include "chip/primitives.h"
#include "frame/board_state.h"
#include "frame/thread_slots.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

class PrimitivesTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Open();  // board 0 at 0x2B8, step 1: register n at offset n
  }
  std::string Repeat(const std::string& text, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
  }
};

TEST_F(PrimitivesTest, MetConditionReturnsAtOnceEvenWithNoTime) {
  struct Case {
    const char* name;
    u32 is1;
    u32 is2;
    bool (*wait)(u32);
    const char* trace;
  };
  const Case cases[] = {
      {"output: DO", 0x02, 0x00, WaitOutput, "R 1\n"},
      {"output: CO", 0x00, 0x08, WaitOutput, "R 1\nR 2\n"},
      {"input: DI", 0x01, 0x00, WaitInput, "R 1\nR 1\n"},
      {"input: END", 0x10, 0x00, WaitInput, "R 1\nR 1\n"},
  };
  clock.read_cost_us = 0;  // no time passes at all, so the time-out test never fires
  for (const Case& c : cases) {
    g_boards[0].timeout_ms = 0;
    g_boards[0].status = 0;
    device->Clear();
    device->Script(0, 1, {c.is1});
    device->Script(0, 2, {c.is2});
    EXPECT_FALSE(c.wait(0)) << c.name;
    EXPECT_EQ(g_boards[0].status, 0u) << c.name;
    EXPECT_EQ(device->AccessTrace(), c.trace) << c.name;
  }
}

TEST_F(PrimitivesTest, NeverMetConditionFailsOnTheFirstPassPastTheTimeout) {
  clock.read_cost_us = 1000;  // every tick reading is one millisecond later
  g_boards[0].timeout_ms = 5;
  EXPECT_TRUE(WaitOutput(0));
  EXPECT_EQ(g_boards[0].status, kStatusTimeout);
  // Passes 1 to 5 read both registers; pass 6 is 6 ms past the start.
  EXPECT_EQ(device->AccessTrace(), Repeat("R 1\nR 2\n", 5) + "R 1\n");
  device->Clear();
  g_boards[0].status = 0;
  EXPECT_TRUE(WaitInput(0));
  EXPECT_EQ(g_boards[0].status, kStatusTimeout);
  EXPECT_EQ(device->AccessTrace(), Repeat("R 1\n", 6));
}

TEST_F(PrimitivesTest, ErrorBeatsDataOut) {
  device->Script(0, 1, {0x06});
  EXPECT_TRUE(WaitOutput(0));
  EXPECT_EQ(g_boards[0].status, kStatusTimeout);
}

TEST_F(PrimitivesTest, WaitsCollectStatusIntoTheirOwnBytes) {
  IEEE488_FLAGS[0] = 0x4000;  // an SRQ seen earlier stays
  device->Script(0, 1, {0x00, 0x02});
  device->Script(0, 2, {0x48});
  EXPECT_FALSE(WaitOutput(0));  // CO in the first pass
  EXPECT_EQ(IEEE488_FLAGS[0], 0x4800);
  device->Script(0, 1, {0x12, 0x01});
  EXPECT_FALSE(WaitOutput(0));
  EXPECT_EQ(IEEE488_FLAGS[0], 0x4812) << "status 1 never reaches the high byte";
  device->Script(0, 1, {0x00, 0x11, 0x04});
  EXPECT_FALSE(WaitInput(0));
  EXPECT_EQ(IEEE488_FLAGS[0], 0x4817) << "DI and END cleared first, then gathered again";
}

TEST_F(PrimitivesTest, TakeControl) {
  // ATN already asserted: nothing is written.
  device->Script(0, 4, {0x00});
  EXPECT_FALSE(TakeControl(0));
  EXPECT_EQ(device->AccessTrace(), "R 4\n");
  // ATN released: take control; a byte that came in meanwhile is read and dropped.
  device->Clear();
  device->Script(0, 4, {0x40});
  device->Script(0, 1, {0x01});
  device->Script(0, 2, {0x08});
  EXPECT_FALSE(TakeControl(0));
  EXPECT_EQ(device->AccessTrace(), "R 4\nW 5 11\nR 1\nR 2\nR 0\n");
  // Without a byte there is nothing to drop.
  device->Clear();
  IEEE488_FLAGS[0] = 0x01;
  device->Script(0, 1, {0x00});
  EXPECT_FALSE(TakeControl(0));
  EXPECT_EQ(device->AccessTrace(), "R 4\nW 5 11\nR 1\nR 2\n") << "DI is cleared before the wait";
}

TEST_F(PrimitivesTest, GoToStandbyOnlyWhenAtnIsAsserted) {
  device->Script(0, 4, {0x40});
  GoToStandby(0);
  EXPECT_EQ(device->AccessTrace(), "R 4\n");
  device->Clear();
  device->Script(0, 4, {0x00});
  GoToStandby(0);
  EXPECT_EQ(device->AccessTrace(), "R 4\nW 5 10\nR 4\nR 4\nR 4\nR 4\n");
}

TEST_F(PrimitivesTest, AddressBytes) {
  struct Case {
    bool talk;
    i32 address;
    u32 address_status;  // before the talk address
    const char* trace;
  };
  const Case cases[] = {
      {false, 7, 0, "W 0 27\nR 1\n"},
      {false, 305, 0, "W 0 23\nR 1\nW 0 65\nR 1\n"},
      {false, 31, 0, "W 0 3F\nR 1\n"},
      {true, 7, 0, "R 4\nW 0 47\nR 1\n"},
      {true, 305, 0, "R 4\nW 0 43\nR 1\nW 0 65\nR 1\n"},
      {true, 40, 0, "R 4\nW 0 68\nR 1\n"},
      // The board was a listener: it listens again unless it addressed itself.
      {true, 7, 0x04, "R 4\nW 0 47\nR 1\nR 6\nW 5 13\n"},
      {true, 21, 0x04, "R 4\nW 0 55\nR 1\nR 6\n"},
  };
  device->Script(0, 1, {0x02});
  device->Script(0, 6, {0x15});
  for (const Case& c : cases) {
    device->Clear();
    device->Script(0, 4, {c.address_status});
    const bool failed = c.talk ? SendTalkAddress(0, c.address) : SendListenAddress(0, c.address);
    EXPECT_FALSE(failed);
    EXPECT_EQ(device->AccessTrace(), c.trace) << (c.talk ? "talk " : "listen ") << c.address;
  }
}

TEST_F(PrimitivesTest, FailedFirstByteOfATwoByteAddressSendsNothingMore) {
  device->Script(0, 1, {0x04});  // ERR: nobody took it
  EXPECT_TRUE(SendListenAddress(0, 305));
  EXPECT_EQ(device->AccessTrace(), "W 0 23\nR 1\n");
  device->Clear();
  EXPECT_TRUE(SendTalkAddress(0, 305));
  EXPECT_EQ(device->AccessTrace(), "R 4\nW 0 43\nR 1\n");
}

TEST_F(PrimitivesTest, WorkOnTheBoardTheyAreGivenNotTheCurrentOne) {
  // Board 1 at 0x300 with step 2; the calling thread's current board stays 0.
  g_boards[1].port_base = 0x300;
  g_boards[1].io_step = 2;
  g_boards[1].timeout_ms = 3;
  clock.read_cost_us = 1000;
  device->Script(1, 2 * 4, {0x40});        // ATN released
  device->Script(1, 2 * 1, {0x10, 0x00});  // END, then nothing more
  device->Script(1, 2 * 2, {0x00});
  EXPECT_FALSE(WaitInput(1));
  EXPECT_TRUE(TakeControl(1));  // its wait times out on board 1's limit
  SettleDelay(1);
  for (const DeviceRequest& r : device->Accesses()) {
    EXPECT_EQ(r.board, 1u);
    EXPECT_EQ(r.offset % 2, 0) << "registers at board 1's step";
  }
  EXPECT_EQ(g_boards[1].status, kStatusTimeout);
  EXPECT_EQ(g_boards[0].status, 0u);
  EXPECT_EQ(IEEE488_FLAGS[1], 0x0010);
  EXPECT_EQ(IEEE488_FLAGS[0], 0);
  EXPECT_EQ(CurrentBoard(), 0u);
}

TEST(PrimitivesWithoutDriver, SucceedAtOnceAndTouchNothing) {
  ResetLibraryState();
  EnsureOpen();
  EXPECT_FALSE(WaitOutput(0));
  EXPECT_FALSE(WaitInput(0));
  EXPECT_FALSE(TakeControl(0));
  GoToStandby(0);
  EXPECT_EQ(g_boards[0].status, 0u);
  ResetLibraryState();
}

}  // namespace
}  // namespace gpbus::test
