// Register access to board b's extension block for the engines: word and
// byte registers at fixed offsets from port_base, never scaled by io_step.
#pragma once

#include "chip/extension_registers.h"
#include "frame/board_state.h"
#include "platform/platform.h"
#include "port/port_driver.h"

namespace gpbus::ext {

inline u16 In16(u32 b, u16 offset) { return PortIn16(b, PortAt(g_boards[b].port_base, offset)); }
inline void Out16(u32 b, u16 offset, u16 value) { PortOut16(b, PortAt(g_boards[b].port_base, offset), value); }
inline u8 In8(u32 b, u16 offset) { return PortIn8(b, PortAt(g_boards[b].port_base, offset)); }
inline void Out8(u32 b, u16 offset, u8 value) { PortOut8(b, PortAt(g_boards[b].port_base, offset), value); }
// A strobe acts by being written; the value is always 0.
inline void Strobe(u32 b, u16 strobe) { Out8(b, strobe, 0x00); }

// Writes value to FIFO parameter p.
inline void SetParam(u32 b, u16 p, u16 value) {
  Out16(b, A_FIFO_COMMAND, static_cast<u16>(kFifoSelect + p));
  Out16(b, A_FIFO_PARAM, value);
}

// fifo_depth / 2: the transmit level threshold between searches.
inline u16 HalfDepth(u32 b) { return static_cast<u16>(g_boards[b].fifo_depth >> 1); }

}  // namespace gpbus::ext
