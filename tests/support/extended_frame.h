// The extended branches of the block transfers, as ieee488_tarray and
// ieee488_rarray run them on a board in extended mode, without their
// talker and listener checks: the board locked and its status cleared,
// then the engines (the transmit framed by the control word as the
// operation frames it). Tests of the engines drive them through these;
// the operations themselves are run in the property tests.
#pragma once

#include "chip/extended_engine.h"
#include "chip/extension_registers.h"
#include "frame/call_frame.h"
#include "ops/block_transfer.h"
#include "port/port_driver.h"

namespace gpbus::test {

constexpr FrameOptions kEngineFrame = kFrameInitialise | kFrameNeedsDriver | kFrameClearNative;

inline void WriteControl(u32 b, u16 control) {
  PortOut16(b, PortAt(g_boards[b].port_base, ext::A_CONTROL), control);
}

// Sends count bytes, the last with EOI when eoi, framed as ieee488_tarray
// frames them (ExtendedBlockSend); returns the status. The board's
// block_total holds the bytes sent.
inline u32 ExtendedBlockTransmit(const u8* data, u32 count, bool eoi) {
  CallFrame<kEngineFrame> frame(nullptr);
  if (frame.refused()) return kStatusTimeout;
  if (count == 0) return 0;
  ExtendedBlockSend(frame.board(), data, count, eoi, ExtendedTransmit);
  return g_boards[frame.board()].status;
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
