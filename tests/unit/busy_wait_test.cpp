// The busy waits on the fine clock, with the tick count moving in Windows'
// 15.625 ms steps: BusyWaitMs, the DELAY after every unlock and the IFC
// pulse of initialisation last what they say, never less and not a tick
// more, from wherever within a tick they start.
#include <gtest/gtest.h>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

constexpr std::uint32_t kWindowsTickUs = 15625;
// Where within a tick a wait starts: at its start, inside, just before the
// count moves.
constexpr std::uint64_t kOffsets[] = {0, 1, 7812, 15623, 15624};

class BusyWaitTest : public LibraryTest {
 protected:
  void Coarse(std::uint64_t offset, std::uint32_t read_cost_us) {
    clock.tick_step_us = kWindowsTickUs;
    clock.read_cost_us = read_cost_us;
    clock.now_us = 10 * kWindowsTickUs + offset;
  }
};

TEST_F(BusyWaitTest, LastsItsTimeExactly) {
  for (std::uint32_t ms : {1u, 2u, 5u, 15u, 16u, 17u, 100u}) {
    for (std::uint64_t offset : kOffsets) {
      for (std::uint32_t read_cost_us : {1u, 100u}) {
        Coarse(offset, read_cost_us);
        const std::uint64_t before = clock.now_us;
        BusyWaitMs(ms);
        const std::uint64_t waited = clock.now_us - before;
        SCOPED_TRACE(testing::Message() << ms << " ms from offset " << offset << ", read cost " << read_cost_us);
        EXPECT_GE(waited, ms * 1000u);
        EXPECT_LE(waited, ms * 1000u + 2 * read_cost_us) << "longer than the clock's own readings";
      }
    }
  }
  const std::uint64_t before = clock.now_us;
  BusyWaitMs(0);
  EXPECT_EQ(clock.now_us, before) << "no wait reads no clock";
}

TEST_F(BusyWaitTest, DelayAfterAnUnlockLastsItsTime) {
  Open();
  for (std::uint32_t delay : {1u, 3u, 16u}) {
    for (std::uint64_t offset : kOffsets) {
      Coarse(offset, 1);
      g_process.settings.unlock_delay_ms = delay;
      const std::uint64_t before = clock.now_us;
      ieee488_inp(0);
      const std::uint64_t waited = clock.now_us - before;
      EXPECT_GE(waited, delay * 1000u) << delay << " ms from offset " << offset;
      EXPECT_LT(waited, delay * 1000u + 100u) << delay << " ms from offset " << offset;
    }
  }
}

TEST_F(BusyWaitTest, IfcPulseLastsTwoMilliseconds) {
  device->clock = &clock;
  device->request_cost_us = 3;
  for (std::uint64_t offset : kOffsets) {
    ResetLibraryState();
    Coarse(offset, 1);
    Open();
    ieee488_initialize(21, 0);
    const std::vector<DeviceRequest> a = device->Accesses();
    ASSERT_GE(a.size(), 2u);
    ASSERT_EQ(a[a.size() - 2].value, 0x1Eu);
    ASSERT_EQ(a.back().value, 0x16u);
    const std::uint64_t held = a.back().time_us - a[a.size() - 2].time_us;
    EXPECT_GE(held, 2000u) << "from offset " << offset;
    EXPECT_LT(held, 2100u) << "from offset " << offset;
  }
}

}  // namespace
}  // namespace gpbus::test
