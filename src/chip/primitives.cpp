#include "chip/primitives.h"

#include <atomic>

#include "chip/bus_commands.h"
#include "chip/controller_registers.h"
#include "frame/board_state.h"
#include "frame/shared_board.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

using namespace chip;

void CollectStatus1(u32 b, u8 s1) { IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] | s1); }
void CollectStatus2(u32 b, u8 s2) { IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] | (s2 << 8)); }

// Once a wait of a call has timed out, the chip or the port driver has
// likely gone, and the clean-up waits that follow (UNT, take control) would
// each wait the whole time-out again: they wait kWaitAfterTimeOutMs at
// most (port_driver.h), ample for a byte on a live bus, so that the call
// ends near its time-out.

// ieee488_settimeout may change the time-out from another thread, without the lock.
bool TimedOut(u32 b, u32 start) {
  u32 limit = TimeoutMs(b);
  if (g_boards[b].wait_timed_out != 0 && limit > kWaitAfterTimeOutMs) limit = kWaitAfterTimeOutMs;
  if (!DriverFailed(b) && static_cast<u32>(platform::TickCount() - start) <= limit) return false;
  g_boards[b].wait_timed_out = 1;
  return true;
}

bool AtnAsserted(u32 b) { return (ChipIn(b, A_ADSR) & R_ADSR_NATN_MASK) == 0; }

}  // namespace

u32 WaitStart(u32 b) {
  BoardState& board = g_boards[b];
  if (board.progress_known == 0 || board.wait_timed_out != 0) {
    board.progress_tick = platform::PeekTickCount();
    board.progress_known = 1;
  }
  return board.progress_tick;
}

void NoteProgress(u32 b) { g_boards[b].progress_tick = platform::PeekTickCount(); }

bool WaitRunOut(u32 b, u32 start) {
  if (!TimedOut(b, start)) return false;
  g_boards[b].status |= kStatusTimeout;
  return true;
}

bool PutByte(u32 b, u8 byte) {
  ChipOut(b, A_CDOR, byte);
  return WaitOutput(b);
}

bool WaitOutput(u32 b) {
  if (!PortDriverOpen()) return false;
  const u32 start = WaitStart(b);
  for (;;) {
    const u8 s1 = ChipIn(b, A_ISR1);
    CollectStatus1(b, s1);
    if (s1 & R_ISR1_ERR_MASK) {
      g_boards[b].status |= kStatusTimeout;
      return true;
    }
    if (WaitRunOut(b, start)) return true;
    if (s1 & R_ISR1_DO_MASK) break;
    const u8 s2 = ChipIn(b, A_ISR2);
    CollectStatus2(b, s2);
    if (s2 & R_ISR2_CO_MASK) break;
  }
  NoteProgress(b);
  return false;
}

bool WaitInput(u32 b) {
  if (!PortDriverOpen()) return false;
  constexpr u8 kArrived = R_ISR1_DI_MASK | R_ISR1_END_MASK;
  const u32 start = WaitStart(b);
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] & ~kArrived);
  for (;;) {
    const u8 s1 = ChipIn(b, A_ISR1);
    CollectStatus1(b, s1);
    if (s1 & kArrived) {
      CollectStatus1(b, ChipIn(b, A_ISR1));
      NoteProgress(b);
      return false;
    }
    if (WaitRunOut(b, start)) return true;
  }
}

bool TakeControl(u32 b) {
  if (!PortDriverOpen()) return false;
  if (AtnAsserted(b)) {
    ReleaseHeldByte(b);
    return false;
  }
  ChipOut(b, A_AUXMR, kAuxTakeControlAsync);
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] & ~R_ISR1_DI_MASK);
  if (WaitOutput(b)) return true;
  if (IEEE488_FLAGS[b] & R_ISR1_DI_MASK) ChipIn(b, A_DIR);  // a byte caught by ATN: dropped
  ReleaseHeldByte(b);  // under ATN the talker keeps the byte it was held off with
  return false;
}

void HoldOffEach(u32 b, u8 reg_a) {
  ChipOut(b, A_AUXMR, static_cast<u8>((reg_a & ~R_AUXRA_HANDSHAKE_MASK) | kHandshakeHoldOffEach));
}

void ReleaseHeldByte(u32 b) {
  if (!InputHeldOff(b)) return;
  if (ChipOut(b, A_AUXMR, kAuxFinishHandshake)) ClearInputHeldOff(b);
}

void GoToStandby(u32 b) {
  if (!PortDriverOpen()) return;
  if (!AtnAsserted(b)) return;
  ChipOut(b, A_AUXMR, kAuxGoToStandby);
  for (int i = 0; i < 4; ++i) ChipIn(b, A_ADSR);
}

void SettleDelay(u32 b) {
  for (int i = 0; i < 3; ++i) ChipIn(b, A_ADSR);
}

bool SendListenAddress(u32 b, i32 address) {
  if (address < 100) return PutByte(b, ListenAddressByte(static_cast<u32>(address)));
  if (PutByte(b, ListenAddressByte(static_cast<u32>(address / 100)))) return true;
  return PutByte(b, SecondaryAddressByte(static_cast<u32>(address % 100)));
}

bool SendTalkAddress(u32 b, i32 address) {
  const u8 before = ChipIn(b, A_ADSR);
  u8 key;
  bool failed;
  if (address < 100) {
    key = static_cast<u8>(address & kTalkMask);
    failed = PutByte(b, TalkAddressByte(key));
  } else {
    key = static_cast<u8>((address / 100) & kTalkMask);
    if (PutByte(b, TalkAddressByte(key))) return true;
    failed = PutByte(b, SecondaryAddressByte(static_cast<u32>(address % 100)));
  }
  // The board was listening: it keeps listening unless it addressed itself to talk.
  if ((before & R_ADSR_LA_MASK) && key != ChipIn(b, A_ADR0)) ChipOut(b, A_AUXMR, kAuxListen);
  return failed;
}

}  // namespace gpbus
