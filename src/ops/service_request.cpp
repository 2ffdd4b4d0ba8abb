// The service-request side of the controller: whether SRQ is asserted now
// (ieee488_srq), whether it was seen since the last look
// (ieee488_srqevent), and the waits for any request (ieee488_waitSRQ) and
// for one device's (ieee488_waitSRQDevice).
//
// The waits hold no lock: each test and each poll takes the board's lock
// in its own frame, and between tests the wait sleeps SRQPOLL
// milliseconds. ieee488_settimeout, on any thread, changes the time-out
// they read on every pass, and with 0 ends the first wait that sees
// wait_cancel.
#include <algorithm>
#include <atomic>

#include "chip/controller_registers.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/exchange.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

using namespace chip;

// A foreign board needs no port driver: it answers from the foreign library.
constexpr FrameOptions kSrqFrame = kFrameInitialise | kFrameNeedsDriver;

constexpr u16 kFlagsSrqi = static_cast<u16>(R_ISR2_SRQI_MASK << 8);  // 0x4000
constexpr u8 kStatusByteRqs = 0x40;  // in a polled status byte: the device requests service

void CollectStatus2(u32 b, u8 s2) { IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] | (s2 << 8)); }

// SRQI latches rising edges of the line. The board raises its own request
// and drops it: the line rises, and SRQI shows, only when no device holds
// it already.
u8 NativeTestSrq(u32 b) {
  if ((ChipIn(b, A_ADSR) & R_ADSR_CIC_MASK) == 0) return 0;
  CollectStatus2(b, ChipIn(b, A_ISR2));  // what happened before the test
  ChipOut(b, A_SPMR, R_SPMR_RSV_MASK);
  ChipOut(b, A_SPMR, 0x00);
  const u8 s2 = ChipIn(b, A_ISR2);  // the test's own edge: not collected
  return (s2 & R_ISR2_SRQI_MASK) != 0 ? 0 : 1;
}

u8 NativeSrqEvent(u32 b) {
  CollectStatus2(b, ChipIn(b, A_ISR2));
  const u8 seen = (IEEE488_FLAGS[b] & kFlagsSrqi) != 0 ? 1 : 0;
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] & ~kFlagsSrqi);
  return seen;
}

// The pause between two tests: SRQPOLL, and never past the time-out.
void PauseBetweenTests(u32 b, u32 start) {
  const u32 limit = TimeoutMs(b);
  const u32 spent = platform::PeekTickCount() - start;
  const u32 left = spent < limit ? limit - spent + 1 : 1;
  platform::SleepMs(std::min(g_process.settings.srq_poll_ms, left));
}

// The flag is cleared by the wait that sees it, so one cancel ends one wait.
bool TakeCancel() { return g_process.wait_cancel.exchange(false, std::memory_order_relaxed); }

void ClearCancel() { g_process.wait_cancel.store(false, std::memory_order_relaxed); }

}  // namespace
}  // namespace gpbus

extern "C" uint8_t ieee488_srq(void) {
  using namespace gpbus;
  const CallFrame<kSrqFrame> frame(nullptr);
  if (frame.refused()) return 0;
  const u32 b = frame.board();
  return frame.foreign() ? ForeignTestSrq(g_boards[b].foreign_board) : NativeTestSrq(b);
}

extern "C" uint8_t ieee488_srqevent(void) {
  using namespace gpbus;
  const CallFrame<kSrqFrame> frame(nullptr);
  if (frame.refused()) return 0;
  const u32 b = frame.board();
  return frame.foreign() ? ForeignSrqEvent(g_boards[b].foreign_board) : NativeSrqEvent(b);
}

extern "C" uint32_t ieee488_waitSRQ(uint32_t* status_out) {
  using namespace gpbus;
  const u32 b = CurrentBoard();  // ieee488_srq opens the library
  if (status_out == nullptr) return 0;
  *status_out = 0;
  const u32 start = platform::TickCount();
  ClearCancel();
  for (;;) {
    if (BlockWaitRunOut(b, start)) return *status_out = kStatusTimeout;
    if (ieee488_srq() != 0) return *status_out;
    if (TakeCancel()) return *status_out;
    PauseBetweenTests(b, start);
  }
}

extern "C" uint32_t ieee488_waitSRQDevice(int address, uint8_t* poll_byte, uint32_t* status_out) {
  using namespace gpbus;
  const u32 b = CurrentBoard();
  if (status_out == nullptr || poll_byte == nullptr) return 0;
  *status_out = 0;
  *poll_byte = 0;
  const u32 start = platform::TickCount();
  ClearCancel();
  for (;;) {
    if (BlockWaitRunOut(b, start)) return *status_out = kStatusTimeout;
    if (ieee488_srq() != 0) {
      ieee488_spoll(address, poll_byte, status_out);
      if (*status_out != 0 || (*poll_byte & kStatusByteRqs) != 0) return *status_out;
    }
    if (TakeCancel()) return *status_out;
    PauseBetweenTests(b, start);
  }
}
