// ieee488_rarray: reads a block into the caller's buffer on the current
// board, which must already be an active listener, until the count, END or
// a time-out: one call of the foreign library, the FIFO board's block
// reads, the extended board's engine, or byte by byte.
#include "chip/byte_waits.h"
#include "chip/controller_registers.h"
#include "chip/extended_engine.h"
#include "chip/fifo_block.h"
#include "chip/primitives.h"
#include "foreign/foreign_backend.h"
#include "frame/call_frame.h"
#include "frame/shared_board.h"
#include "gpbuslib.h"
#include "ops/block_transfer.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kRarrayFrame = kFrameExchange;
using RarrayFrame = CallFrame<kRarrayFrame>;

// The foreign library's end character that stops on END alone.
constexpr i32 kEndOnly = 0x100;
// Below four bytes a FIFO board reads byte by byte.
constexpr u32 kFifoLeast = 4;

// With IEEE488_RARRTCSE set and the chip told to end input on the
// end-of-string character (through ieee488_outp), the foreign read stops
// on that character too.
u32 ForeignBlockReceive(u32 b, u8* buffer, u32 count, u32* count_out) {
  const BoardState& board = g_boards[b];
  const bool on_eos = IEEE488_RARRTCSE[b] != 0 && (board.eos_mode & R_AUXRA_REOS_MASK) != 0;
  g_foreign.RcvRespMsg(board.foreign_board, buffer, static_cast<i32>(count), on_eos ? board.eos_register : kEndOnly);
  if (count_out != nullptr) {
    *count_out = 0;
    if ((*g_foreign.user_ibsta & kIbstaError) == 0) *count_out = static_cast<u32>(*g_foreign.user_ibcnt);
  }
  return MapForeignStatus(1);
}

// One byte at a time: through the driver's single-byte read when NEWBI is
// on and no take-control is asked; else waiting on the chip, taking
// control (IEEE488_RARRTCSE) before the last byte or the END byte is read.
// Where no take-control comes first, the last byte is held off (through
// the driver, before its request; else unless it came with END), so that
// the talker keeps the next one for the next read.
void ByteByByteReceive(u32 b, u8* buffer, u32 count, u32* stored) {
  BoardState& board = g_boards[b];
  const bool take_control = IEEE488_RARRTCSE[b] != 0;
  const bool single_requests = g_process.settings.new_bi != 0 && !take_control;
  const u8 normal = static_cast<u8>(kAuxRegA | board.eos_mode);
  bool holding = false;
  u8* p = buffer;
  u32 left = count;
  while (left != 0) {
    if (single_requests) {
      if (left == 1) {
        HoldOffEach(b, normal);
        holding = true;
      }
      if (DriverReadByte(b, p)) break;
    } else {
      if (WaitInput(b)) break;
      const bool end = (IEEE488_FLAGS[b] & R_ISR1_END_MASK) != 0;
      const bool in_charge = take_control && (ChipIn(b, A_ADSR) & R_ADSR_CIC_MASK);
      if (in_charge && (left == 1 || end)) {
        ChipOut(b, A_AUXMR, kAuxTakeControlAsync);
        WaitOutput(b);
        ChipOut(b, A_AUXMR, kAuxListen);
      } else if (left == 1 && !end) {
        HoldOffEach(b, normal);
        holding = true;
      }
      *p = ChipIn(b, A_DIR);
    }
    if (holding) NoteInputHeldOff(b);
    ++p;
    --left;
    if (IEEE488_FLAGS[b] & R_ISR1_END_MASK) {
      board.status |= kStatusEnd;
      break;
    }
  }
  if (holding) ChipOut(b, A_AUXMR, normal);
  *stored = count - left;
}

u32 NativeBlockReceive(u32 b, u8* buffer, u32 count, u32* stored) {
  BoardState& board = g_boards[b];
  *stored = 0;
  if (count == 0) return board.status;
  if (ChipIn(b, A_ADSR) & R_ADSR_CIC_MASK) GoToStandby(b);
  SettleDelay(b);
  if ((ChipIn(b, A_ADSR) & R_ADSR_LA_MASK) == 0) return kStatusNotAddressed;
  ReleaseHeldByte(b);  // the byte an earlier read held off
  if (board.has_fifo && count >= kFifoLeast) return FifoBlockRead(b, buffer, count, stored);
  if (board.ext_enabled) {
    *stored += ExtendedReceive(b, buffer, count);
  } else {
    ByteByByteReceive(b, buffer, count, stored);
  }
  return board.status;
}

// A null count pointer on a native board stores no count.
u32 Rarray(RarrayFrame& frame, u8* buffer, u32 count, u32* count_out) {
  if (frame.refused()) return kStatusTimeout;
  if (buffer == nullptr) count = 0;  // no buffer is no room: nothing is read
  const u32 b = frame.board();
  if (frame.foreign()) return frame.Return(ForeignBlockReceive(b, buffer, count, count_out));
  u32 stored = 0;
  const u32 status = NativeBlockReceive(b, buffer, count, &stored);
  if (count_out != nullptr) *count_out = stored;
  return frame.Return(status);
}

}  // namespace

u32 BlockReceive(u32 b, u8* buffer, u32 count, u32* count_out, u32* status_out) {
  RarrayFrame frame(b, status_out);
  return Rarray(frame, buffer, count, count_out);
}

}  // namespace gpbus

extern "C" uint32_t ieee488_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out, uint32_t* status_out) {
  using namespace gpbus;
  RarrayFrame frame(status_out);
  return Rarray(frame, buffer, count, count_out);
}
