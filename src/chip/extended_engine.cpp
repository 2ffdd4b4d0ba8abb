// Until the engines are built: every extended transfer fails with a time-out.
#include "chip/extended_engine.h"

#include "frame/board_state.h"

namespace gpbus {

void ExtendedTransmit(u32 b, const u8*, u32) { g_boards[b].status = kStatusTimeout; }

u32 ExtendedReceive(u32 b, u8*, u32) {
  g_boards[b].status = kStatusTimeout;
  return 0;
}

}  // namespace gpbus
