// ieee488_transmit on a scripted native board: the exact register sequences
// of the keywords (own addresses with their second attempt, the listen rule
// of talk addresses, the auxiliary commands), and the frame's failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/board_state.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

class NativeTransmitTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Open();
    g_boards[0].initialised = 1;
  }
  // Runs text with the address status register reading ads throughout, the
  // chip taking every byte at once and address 0 reading 21.
  std::string Trace(const std::string& text, u32 ads, u32* status = nullptr) {
    device->Clear();
    device->Script(0, 4, {ads});
    device->Script(0, 1, {0x02});
    device->Script(0, 2, {0x08});
    device->Script(0, 6, {21});
    u32 stored = 0;
    const u32 s = ieee488_transmit(text.data(), static_cast<u32>(text.size()), &stored);
    EXPECT_EQ(s, stored);
    if (status != nullptr) *status = s;
    return device->AccessTrace();
  }
};

// The start-of-token read, and the end step with ATN held: standby and four settling reads.
const std::string kToken = "R 4\n";
const std::string kStandby = "R 4\nW 5 10\nR 4\nR 4\nR 4\nR 4\n";
const std::string kSettle = "R 4\nR 4\nR 4\n";

TEST_F(NativeTransmitTest, RegisterSequences) {
  struct Case {
    const char* text;
    u32 ads;  // CIC with ATN held, plus TA or LA
    std::string trace;
  };
  const std::vector<Case> cases = {
      // MLA: listen, then the address; sent again when the chip is no listener after it.
      {"MLA", 0x80, kToken + "W 5 13\n" + kSettle + "R 6\nR 4\nW 0 35\nR 1\n" + kSettle + "R 4\nW 0 35\nR 1\n" + kSettle},
      {"MLA", 0x84, kToken + "W 5 13\n" + kSettle + "R 6\nR 4\nW 0 35\nR 1\n" + kSettle + "R 4\n"},
      {"MTA", 0x80, kToken + "R 6\nR 4\nW 0 55\nR 1\n" + kSettle + "R 4\nW 0 55\nR 1\n" + kSettle},
      {"MTA", 0x82, kToken + "R 6\nR 4\nW 0 55\nR 1\n" + kSettle + "R 4\n"},
      // A listening board that addresses another talker goes on listening.
      // (Word, separator and number each start with a reading.)
      {"TALK 5", 0x84, kToken + kToken + kToken + "R 4\nW 0 45\nR 1\nR 6\nW 5 13\n"},
      {"TALK 21", 0x84, kToken + kToken + kToken + "R 4\nW 0 55\nR 1\nR 6\n"},
      {"TALK 5", 0x80, kToken + kToken + kToken + "R 4\nW 0 45\nR 1\n"},
      {"UNL", 0x80, kToken + "W 5 1C\nR 4\nW 0 3F\nR 1\n"},
      {"GTL", 0x80, kToken + "W 5 17\nR 4\nW 0 01\nR 1\n"},
      {"IFC", 0x80, kToken + "W 5 1E\nW 5 16\n"},
      {"REN", 0x80, kToken + "W 5 1F\n"},
      {"TCT", 0x80, kToken + "R 4\nW 0 09\n"},  // control passes: no wait
      {"EOI", 0x80, kToken + "W 5 06\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trace(c.text, c.ads), c.trace + kStandby) << c.text << " with address status " << c.ads;
  }
}

TEST_F(NativeTransmitTest, TakeControlAssertsAtnOnceForAString) {
  // ATN released: the string asserts it (take control asynchronously) once.
  const std::string trace = Trace("'AB'", 0xC0);
  EXPECT_EQ(trace, kToken + "R 4\nW 5 11\nR 1\nW 0 41\nR 1\nW 0 42\nR 1\nR 4\n");
}

TEST_F(NativeTransmitTest, FrameFailures) {
  u32 stored = 0x1234;
  // Lock held elsewhere: 8, and the status is not stored.
  g_boards[0].lock_wait_ms = 0;
  {
    HeldLock held(0);
    device->Clear();
    EXPECT_EQ(ieee488_transmit("UNL", 3, &stored), GPBUS_STATUS_TIMEOUT);
    EXPECT_EQ(stored, 0x1234u);
    EXPECT_TRUE(device->Requests().empty());
  }

  // No port driver: 8 stored and returned, no request.
  ResetLibraryState();
  device.reset();
  EnsureOpen();
  g_boards[0].initialised = 1;
  EXPECT_EQ(ieee488_transmit("UNL", 3, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
}

TEST_F(NativeTransmitTest, ANullTextIsEmptyAndANullStatusPointerIsNotWritten) {
  u32 stored = 0x1234;
  EXPECT_EQ(Trace("", 0x80), kStandby);
  device->Clear();
  EXPECT_EQ(ieee488_transmit(nullptr, 100, &stored), 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(ieee488_transmit("XYZ", 3, nullptr), GPBUS_STATUS_NO_KEYWORD);
}

}  // namespace
}  // namespace gpbus::test
