// Serial and parallel polls, the SRQ test and event, and the waits for a
// service request, on the simulated bench: meters that request service
// when an answer waits (*SRE 16) and withdraw the request when polled,
// two of them at once, and parallel-poll answers combined on the lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/bench.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/scripted_device.h"
#include "support/bench_test.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

sim::BenchLayout PollBench() {
  sim::BenchLayout layout;
  layout.boards.push_back(sim::BoardLayout{0, "plain", 0x2B8, 1, true, -1});
  layout.boards.push_back(sim::BoardLayout{1, "plain", 0x300, 1, true, -1});
  layout.instruments = {{"meter", 5, {}, 0}, {"meter", 6, {}, 0}, {"meter", 305, {}, 0}};
  return layout;
}

class ServiceRequestTest : public BenchTest {
 protected:
  void SetUp() override {
    Start(PollBench());
    Transmit("REN");
    bench->bus().ClearTrace();
  }
  u32 Send(int address, const std::string& text) {
    u32 status = 0;
    return ieee488_send(address, text.data(), static_cast<u32>(text.size()), &status);
  }
  // The device asks for service as soon as its answer waits.
  void RequestFrom(int address) {
    ASSERT_EQ(Send(address, "*SRE 16"), 0u);
    ASSERT_EQ(Send(address, "*IDN?"), 0u);
  }
  u32 Poll(int address, u8* poll_byte) {
    u32 stored = 0xDEAD;
    const u32 status = ieee488_spoll(address, poll_byte, &stored);
    EXPECT_EQ(stored, status);
    return status;
  }
  bool AtnReleased() { return (ieee488_inp(4) & 0x40) != 0; }

};

constexpr u8 kRqsMav = 0x50;

TEST_F(ServiceRequestTest, SerialPollInEitherOrderReadsTheStatusByteAndWithdrawsTheRequest) {
  struct Case {
    u16 old_spoll;
    int address;
    std::string addressing;
  };
  const std::vector<Case> cases = {
      {0, 5, "ATN 18 SPE\nATN 45 TAD 5\n"},
      {1, 5, "ATN 45 TAD 5\nATN 18 SPE\n"},
      {0, 305, "ATN 18 SPE\nATN 43 TAD 3\nATN 65 SAD 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addressing);
    g_process.settings.old_spoll = c.old_spoll;
    RequestFrom(c.address);
    EXPECT_EQ(ieee488_srq(), 1);
    bench->bus().ClearTrace();
    u8 poll_byte = 0;
    EXPECT_EQ(Poll(c.address, &poll_byte), 0u);
    EXPECT_EQ(poll_byte, kRqsMav);
    EXPECT_EQ(bench->Trace(),
              "ATN 3F UNL\nATN 5F UNT\n" + c.addressing + "DAB 50 'P'\nSRQ off\nATN 19 SPD\nATN 5F UNT\n");
    EXPECT_EQ(ieee488_srq(), 0) << "the request went with the poll";
    EXPECT_FALSE(AtnReleased()) << "the poll ends with ATN held";
    u8 again = 0;
    EXPECT_EQ(Poll(c.address, &again), 0u);
    EXPECT_EQ(again, 0x10) << "MAV without RQS";
    ASSERT_EQ(Send(c.address, "*SRE 0;*CLS"), 0u);  // the answer is dropped: the next case starts clean
  }
}

TEST_F(ServiceRequestTest, SerialPollOfNobodyTimesOutAndStillDisablesThePoll) {
  g_boards[0].timeout_ms = 50;
  u8 poll_byte = 0xA5;
  EXPECT_EQ(Poll(20, &poll_byte), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(poll_byte, 0xA5) << "not written";
  EXPECT_EQ(bench->Trace(), "ATN 3F UNL\nATN 5F UNT\nATN 18 SPE\nATN 54 TAD 20\nATN 19 SPD\nATN 5F UNT\n");
}

TEST_F(ServiceRequestTest, SrqTestsTheLineWhenControllerInCharge) {
  EXPECT_EQ(ieee488_srq(), 0);
  RequestFrom(5);
  EXPECT_EQ(ieee488_srq(), 1);
  EXPECT_EQ(ieee488_srq(), 1) << "the line stays until the poll";

  ieee488_initialize(21, 2);  // neither IFC nor take control: not controller in charge
  ASSERT_EQ(ieee488_inp(4) & 0x80, 0u);
  IEEE488_FLAGS[0] = 0x1234;  // 5 still holds SRQ
  EXPECT_EQ(ieee488_srq(), 0);
  EXPECT_EQ(IEEE488_FLAGS[0], 0x1234) << "nothing read";
}

TEST_F(ServiceRequestTest, SrqEventAnswersOnceForEachRequestSeen) {
  EXPECT_EQ(ieee488_srqevent(), 0);
  RequestFrom(5);
  EXPECT_EQ(ieee488_srqevent(), 1);
  EXPECT_EQ(ieee488_srqevent(), 0) << "the line is still up, but it was seen";
  u8 poll_byte = 0;
  ASSERT_EQ(Poll(5, &poll_byte), 0u);
  ASSERT_EQ(Send(5, "*IDN?"), 0u);  // the earlier answer is dropped, the new one requests again
  EXPECT_EQ(ieee488_srqevent(), 1);
}

TEST_F(ServiceRequestTest, TwoDevicesRequestingAtOnce) {
  RequestFrom(5);
  RequestFrom(6);
  u8 poll_byte = 0;
  // Waiting for 6 polls 6 alone: 5 keeps its request.
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_waitSRQDevice(6, &poll_byte, &stored), 0u);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(poll_byte, kRqsMav);
  EXPECT_EQ(ieee488_srq(), 1) << "5 still holds SRQ";
  ASSERT_EQ(Poll(5, &poll_byte), 0u);
  EXPECT_EQ(poll_byte, kRqsMav);
  EXPECT_EQ(ieee488_srq(), 0);
}

TEST_F(ServiceRequestTest, WaitForADeviceThatDoesNotRequestPollsItUntilTheTimeOut) {
  sim::ScriptedDevice quiet(&bench->bus(), "device 8", 8);
  quiet.SetStatusByte(0x01);
  RequestFrom(5);  // SRQ stays up: 8 is polled on every pass
  g_boards[0].timeout_ms = 100;
  u8 poll_byte = 0;
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_waitSRQDevice(8, &poll_byte, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(poll_byte, 0x01);
  const std::string trace = bench->Trace();
  std::size_t polls = 0;
  for (std::size_t at = trace.find("ATN 48 TAD 8"); at != std::string::npos; at = trace.find("ATN 48 TAD 8", at + 1)) {
    ++polls;
  }
  EXPECT_GE(polls, 5u) << trace;
}

TEST_F(ServiceRequestTest, WaitSrqEndsOnARequestOrTheTimeOut) {
  g_boards[0].timeout_ms = 100;
  u32 stored = 0xDEAD;
  const u64 start = bench->NowUs();
  EXPECT_EQ(ieee488_waitSRQ(&stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  EXPECT_GE(bench->NowUs() - start, 100000u);
  EXPECT_LT(bench->NowUs() - start, 200000u) << "one SRQPOLL past the time-out at most";

  RequestFrom(5);
  stored = 0xDEAD;
  EXPECT_EQ(ieee488_waitSRQ(&stored), 0u);
  EXPECT_EQ(stored, 0u);
}

TEST_F(ServiceRequestTest, WaitsWithNullPointersReturnAtOnce) {
  u8 poll_byte = 0xA5;
  u32 stored = 0xDEAD;
  EXPECT_EQ(ieee488_waitSRQ(nullptr), 0u);
  EXPECT_EQ(ieee488_waitSRQDevice(5, nullptr, &stored), 0u);
  EXPECT_EQ(ieee488_waitSRQDevice(5, &poll_byte, nullptr), 0u);
  EXPECT_EQ(stored, 0xDEADu);
  EXPECT_EQ(poll_byte, 0xA5);
  EXPECT_EQ(bench->Trace(), "");
}

// ieee488_settimeout(0) on another thread ends the wait. From a thread of
// another board the wait ends with 0 and the cancel is used up. From a
// thread of the same board the wait's time-out becomes 2 ms as well: the
// pass that sees the new time-out first ends with 8 and leaves the cancel
// set, one that sees the cancel first ends with 0, as the two threads
// happen to meet.
TEST_F(ServiceRequestTest, AWaitIsCancelledFromAnotherThread) {
  struct Case {
    int canceller_board;
    bool may_time_out;
  };
  const Case cases[] = {{1, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canceller_board);
    g_boards[0].timeout_ms = 0xF0000000;  // no time-out of its own within the test
    const u64 start = bench->NowUs();
    std::thread canceller([&] {
      ieee488_boardselect(c.canceller_board);
      // Once the wait has slept a few times it is surely under way.
      while (bench->NowUs() < start + 50000) std::this_thread::yield();
      ieee488_settimeout(0);
    });
    u32 stored = 0xDEAD;
    const u32 status = ieee488_waitSRQ(&stored);
    canceller.join();
    EXPECT_EQ(stored, status);
    if (c.may_time_out && status == GPBUS_STATUS_TIMEOUT) {
      EXPECT_TRUE(g_process.wait_cancel.load()) << "the cancel is left for the next wait to clear";
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_FALSE(g_process.wait_cancel.load()) << "the wait that saw the cancel cleared it";
    }
    EXPECT_EQ(g_boards[c.canceller_board].timeout_ms, 2u);
  }
}

TEST_F(ServiceRequestTest, ParallelPollCombinesTheConfiguredAnswers) {
  // 5 on line 1 with sense 1, its *PRE 16 true while an answer waits; 6 on
  // line 3 with sense 0, its *PRE 0 (ist false).
  ASSERT_EQ(Send(5, "*PRE 16;*IDN?"), 0u);
  ASSERT_EQ(Transmit("UNL LISTEN 5 PPC 104 UNL LISTEN 6 PPC 98 UNL"), 0u);
  bench->bus().ClearTrace();
  u8 response = 0;
  ieee488_ppoll(&response);
  EXPECT_EQ(response, 0x05);
  EXPECT_EQ(bench->Trace(), "PPOLL 05\n");
  EXPECT_TRUE(AtnReleased());

  ASSERT_EQ(Transmit("PPU"), 0u);
  ieee488_ppoll(&response);
  EXPECT_EQ(response, 0x00);
  ieee488_ppoll(nullptr);  // no pointer: nothing stored
}

}  // namespace
}  // namespace gpbus::test
