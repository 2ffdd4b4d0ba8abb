#include "chip/primitives.h"

#include "chip/bus_commands.h"
#include "chip/chip_registers.h"
#include "frame/board_state.h"
#include "frame/thread_slots.h"
#include "platform/platform.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

using namespace chip;

void CollectStatus1(u32 board, u8 s1) { IEEE488_FLAGS[board] = static_cast<u16>(IEEE488_FLAGS[board] | s1); }
void CollectStatus2(u32 board, u8 s2) {
  IEEE488_FLAGS[board] = static_cast<u16>(IEEE488_FLAGS[board] | (s2 << 8));
}

bool TimedOut(u32 board, u32 start) {
  return static_cast<u32>(platform::TickCount() - start) > g_boards[board].timeout_ms;
}

// Writes byte to register 0 of board and waits until the chip takes it.
bool SendAddressByte(u32 board, u8 byte) {
  RegisterOut8(board, kRegData, byte);
  return WaitOutput();
}

}  // namespace

u8 ChipIn(u16 reg) { return RegisterIn8(CurrentBoard(), reg); }

void ChipOut(u16 reg, u8 value) { RegisterOut8(CurrentBoard(), reg, value); }

bool WaitOutput() {
  if (!PortDriverOpen()) return false;
  const u32 b = CurrentBoard();
  const u32 start = platform::TickCount();
  for (;;) {
    const u8 s1 = ChipIn(kRegIntStatus1);
    CollectStatus1(b, s1);
    if (s1 & kIs1Error) {
      g_boards[b].status |= kStatusTimeout;
      return true;
    }
    if (TimedOut(b, start)) {
      g_boards[b].status |= kStatusTimeout;
      return true;
    }
    if (s1 & kIs1DataOut) return false;
    const u8 s2 = ChipIn(kRegIntStatus2);
    CollectStatus2(b, s2);
    if (s2 & kIs2CommandOut) return false;
  }
}

bool WaitInput() {
  if (!PortDriverOpen()) return false;
  const u32 b = CurrentBoard();
  const u32 start = platform::TickCount();
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] & ~(kIs1DataIn | kIs1End));
  for (;;) {
    const u8 s1 = ChipIn(kRegIntStatus1);
    CollectStatus1(b, s1);
    if (s1 & (kIs1DataIn | kIs1End)) {
      CollectStatus1(b, ChipIn(kRegIntStatus1));
      return false;
    }
    if (TimedOut(b, start)) {
      g_boards[b].status |= kStatusTimeout;
      return true;
    }
  }
}

bool TakeControl() {
  if (!PortDriverOpen()) return false;
  if ((ChipIn(kRegAddressStatus) & kAdsAtnReleased) == 0) return false;  // ATN is asserted
  const u32 b = CurrentBoard();
  ChipOut(kRegAuxMode, kAuxTakeControl);
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] & ~kIs1DataIn);
  if (WaitOutput()) return true;
  if (IEEE488_FLAGS[b] & kIs1DataIn) ChipIn(kRegData);  // a byte caught by ATN: dropped
  return false;
}

void GoToStandby() {
  if (!PortDriverOpen()) return;
  if ((ChipIn(kRegAddressStatus) & kAdsAtnReleased) != 0) return;
  ChipOut(kRegAuxMode, kAuxGoToStandby);
  for (int i = 0; i < 4; ++i) ChipIn(kRegAddressStatus);
}

void SettleDelay() {
  for (int i = 0; i < 3; ++i) ChipIn(kRegAddressStatus);
}

bool SendListenAddress(u32 board, i32 address) {
  if (address < 100) return SendAddressByte(board, ListenAddressByte(static_cast<u32>(address)));
  if (SendAddressByte(board, ListenAddressByte(static_cast<u32>(address / 100)))) return true;
  return SendAddressByte(board, SecondaryAddressByte(static_cast<u32>(address % 100)));
}

bool SendTalkAddress(u32 board, i32 address) {
  const u8 before = RegisterIn8(board, kRegAddressStatus);
  u8 key;
  bool failed;
  if (address < 100) {
    key = static_cast<u8>(address & kTalkMask);
    failed = SendAddressByte(board, TalkAddressByte(key));
  } else {
    key = static_cast<u8>((address / 100) & kTalkMask);
    if (SendAddressByte(board, TalkAddressByte(key))) return true;
    failed = SendAddressByte(board, SecondaryAddressByte(static_cast<u32>(address % 100)));
  }
  // The board was listening: it keeps listening unless it addressed itself to talk.
  if ((before & kAdsListener) && key != RegisterIn8(board, kRegAddress)) {
    RegisterOut8(board, kRegAuxMode, kAuxListen);
  }
  return failed;
}

}  // namespace gpbus
