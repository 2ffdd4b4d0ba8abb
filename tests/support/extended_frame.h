// The extended branches of the block transfers, as ieee488_tarray and
// ieee488_rarray run them on a board in extended mode that is already the
// active talker or listener: the board locked and its status cleared, for
// the transmit block_total cleared and the control word formed and
// written, then the engines. Tests drive the engines through these.
#pragma once

#include "chip/extended_engine.h"
#include "chip/extension_registers.h"
#include "frame/call_frame.h"
#include "port/port_driver.h"

namespace gpbus::test {

constexpr FrameOptions kEngineFrame = kFrameInitialise | kFrameNeedsDriver | kFrameClearNative;

inline void WriteControl(u32 b, u16 control) {
  PortOut16(b, PortAt(g_boards[b].port_base, ext::A_CONTROL), control);
}

// Sends count bytes, the last with EOI when eoi; returns the status. The
// board's block_total holds the bytes sent.
inline u32 ExtendedBlockTransmit(const u8* data, u32 count, bool eoi) {
  CallFrame<kEngineFrame> frame(nullptr);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  BoardState& board = g_boards[b];
  if (count == 0) return 0;
  board.block_total = 0;
  u16 control = static_cast<u16>((board.ext_control & ext::kControlKept) | board.sd_bits |
                                 ext::R_CONTROL_NO_EOI_MASK);
  if (board.sd_enabled) control = static_cast<u16>(control | ext::R_CONTROL_SD_ENABLE_MASK);
  WriteControl(b, control);
  board.ext_control = control;
  const u32 n = eoi ? count - 1 : count;
  ExtendedTransmit(b, data, n);
  if (eoi && board.status == 0) {
    WriteControl(b, static_cast<u16>(board.ext_control & ~ext::R_CONTROL_NO_EOI_MASK));
    ExtendedTransmit(b, data + n, 1);
    WriteControl(b, board.ext_control);
  }
  return board.status;
}

// Receives up to count bytes; returns the status and the bytes stored in *received.
inline u32 ExtendedBlockReceive(u8* buffer, u32 count, u32* received) {
  *received = 0;
  CallFrame<kEngineFrame> frame(nullptr);
  if (frame.refused()) return kStatusTimeout;
  if (count == 0) return 0;
  *received += ExtendedReceive(frame.board(), buffer, count);
  return g_boards[frame.board()].status;
}

}  // namespace gpbus::test
