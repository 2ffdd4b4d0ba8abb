// ieee488_ppoll: a parallel poll; the configured devices answer on their
// data lines at once. No status reaches the caller.
#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/exchange.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kParallelPollFrame = kFrameInitialise | kFrameNeedsDriver;

constexpr int kPollPauseReads = 10;  // address-status reads while the devices answer

void NativeParallelPoll(u32 b, u8* response) {
  TakeControl(b);
  ChipOut(b, A_AUXMR, kAuxListen);
  ChipOut(b, A_AUXMR, kAuxParallelPoll);
  for (int i = 0; i < kPollPauseReads; ++i) ChipIn(b, A_ADSR);
  const u8 lines = ChipIn(b, A_CPTR);
  if (response != nullptr) *response = lines;
  ChipOut(b, A_AUXMR, kAuxLocalUnlisten);
  GoToStandby(b);
}

}  // namespace
}  // namespace gpbus

extern "C" void ieee488_ppoll(uint8_t* response) {
  using namespace gpbus;
  const CallFrame<kParallelPollFrame> frame(nullptr);
  if (frame.refused()) return;
  const u32 b = frame.board();
  if (frame.foreign()) {
    ForeignParallelPoll(g_boards[b].foreign_board, response);
  } else {
    NativeParallelPoll(b, response);
  }
}
