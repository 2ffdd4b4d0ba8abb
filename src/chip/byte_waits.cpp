#include "chip/byte_waits.h"

#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/board_state.h"
#include "platform/platform.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr u8 kArrived = R_ISR1_DI_MASK | R_ISR1_END_MASK;
constexpr u32 kByteOutPolls = 50;

}  // namespace

bool DriverReadByte(u32 b, u8* place) {
  const u32 start = WaitStart(b);
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] & ~kArrived);
  for (;;) {
    const u32 answer = ReadByteRequest(b, IEEE488_FLAGS[b]);
    IEEE488_FLAGS[b] = static_cast<u16>(answer & kReadByteFlagsMask);
    *place = static_cast<u8>(answer >> kReadByteDataShift);
    if ((answer >> kReadByteStatusShift) & kArrived) {
      NoteProgress(b);
      return false;
    }
    if (WaitRunOut(b, start)) return true;
  }
}

void PollByteOut(u32 b) {
  for (u32 i = 0; i < kByteOutPolls; ++i) {
    const u8 s1 = ChipIn(b, A_ISR1);
    IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] | s1);
    if (s1 & R_ISR1_DO_MASK) return;
  }
}

}  // namespace gpbus
