// ieee488_tarray: sends a block from the current board, which must already
// be the active talker: one call of the foreign library, the FIFO board's
// block writes, the extended board's engine, or byte by byte on a plain
// board; with eoi the last byte goes with END.
#include "chip/byte_waits.h"
#include "chip/controller_registers.h"
#include "chip/extended_engine.h"
#include "chip/extension_registers.h"
#include "chip/fifo_block.h"
#include "chip/primitives.h"
#include "foreign/foreign_backend.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/block_transfer.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kTarrayFrame = kFrameExchange;
using TarrayFrame = CallFrame<kTarrayFrame>;

u32 ForeignBlockSend(u32 b, const u8* data, u32 count, i32 eoi) {
  g_foreign.SendDataBytes(g_boards[b].foreign_board, data, static_cast<i32>(count), eoi != 0 ? kEndLastByte : kEndNone);
  return MapForeignStatus(0);
}

// Every byte but the last followed by a wait; the first failed wait ends the
// block, and the last byte (with its END) then stays unsent.
void PlainBlockSend(u32 b, const u8* data, u32 count, bool eoi) {
  for (u32 i = 0; i + 1 < count; ++i) {
    ChipOut(b, A_CDOR, data[i]);
    if (WaitOutput(b)) break;
  }
  if (g_boards[b].status != 0) return;
  if (eoi) ChipOut(b, A_AUXMR, kAuxSendEoi);
  ChipOut(b, A_CDOR, data[count - 1]);
  if (ChipIn(b, A_ADSR) & R_ADSR_CIC_MASK) {
    WaitOutput(b);
  } else {
    PollByteOut(b);
  }
}

u32 NativeBlockSend(u32 b, const u8* data, u32 count, i32 eoi) {
  BoardState& board = g_boards[b];
  if (count == 0) return board.status;
  if (ChipIn(b, A_ADSR) & R_ADSR_CIC_MASK) GoToStandby(b);
  if ((ChipIn(b, A_ADSR) & R_ADSR_TA_MASK) == 0) {
    board.status = kStatusNotAddressed;
    return board.status;
  }
  if (board.has_fifo) return FifoBlockWrite(b, data, count, eoi != 0);
  if (board.ext_enabled) {
    ExtendedBlockSend(b, data, count, eoi != 0, ExtendedTransmit);
  } else {
    PlainBlockSend(b, data, count, eoi != 0);
  }
  return board.status;
}

u32 Tarray(TarrayFrame& frame, const u8* data, u32 count, i32 eoi) {
  if (frame.refused()) return kStatusTimeout;
  if (data == nullptr) count = 0;  // no data: none to send
  const u32 b = frame.board();
  return frame.Return(frame.foreign() ? ForeignBlockSend(b, data, count, eoi) : NativeBlockSend(b, data, count, eoi));
}

}  // namespace

void ExtendedBlockSend(u32 b, const u8* data, u32 count, bool eoi, TransmitEngine engine) {
  using namespace ext;
  BoardState& board = g_boards[b];
  const u16 port = PortAt(board.port_base, A_CONTROL);
  board.block_total = 0;
  u16 control = static_cast<u16>((board.ext_control & kControlKept) | board.sd_bits | R_CONTROL_NO_EOI_MASK);
  if (board.sd_enabled) control |= R_CONTROL_SD_ENABLE_MASK;
  PortOut16(b, port, control);
  board.ext_control = control;
  const u32 n = eoi ? count - 1 : count;
  engine(b, data, n);
  if (!eoi || board.status != 0) return;
  PortOut16(b, port, static_cast<u16>(board.ext_control & ~R_CONTROL_NO_EOI_MASK));
  engine(b, data + n, 1);
  PortOut16(b, port, board.ext_control);
}

u32 BlockSend(u32 b, const u8* data, u32 count, i32 eoi, u32* status_out) {
  TarrayFrame frame(b, status_out);
  return Tarray(frame, data, count, eoi);
}

}  // namespace gpbus

extern "C" uint32_t ieee488_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out) {
  using namespace gpbus;
  TarrayFrame frame(status_out);
  return Tarray(frame, data, count, eoi);
}
