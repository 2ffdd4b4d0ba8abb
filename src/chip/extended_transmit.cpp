// The extended board's transmit engine: the block goes to the extension
// FIFO as words, low byte first, topped up whenever the FIFO is below half
// full; an odd last byte goes in a single-byte phase of its own. When the
// board halts (the listener refused a byte), the bytes it still holds are
// wound back and sent again; the time-out runs on while no byte leaves.
#include <algorithm>

#include "chip/extended_engine.h"
#include "chip/extension_access.h"

namespace gpbus {
namespace {

using namespace ext;

constexpr int kFifoStatusSettleReads = 4;  // after starting the block phase
constexpr int kResendSettleReads = 3;      // after a single byte is written again

u16 TransferStatus(u32 b) { return In16(b, A_XFER_STATUS); }

void DiscardFifoStatus(u32 b, int reads) {
  for (int i = 0; i < reads; ++i) In16(b, A_FIFO_STATUS);
}

void DiscardTransferStatus(u32 b, int reads) {
  for (int i = 0; i < reads; ++i) TransferStatus(b);
}

// Clears the transmit side: the FIFO, and a byte the listener refused.
void ClearTransmitSide(u32 b) { Out16(b, A_FIFO_COMMAND, kFifoClearTransmit); }

bool Finished(u16 t) { return (t & kTxBusyMask) == 0 || (t & kTxDoneMask) == kTxDoneValue; }

// Neither of two line-status reads shows a listener or a byte on the bus.
bool ListenerGone(u32 b) {
  const u16 first = In16(b, A_LINE_STATUS);
  const u16 second = In16(b, A_LINE_STATUS);
  return ((first | second) & R_LINE_STATUS_LINES_MASK) == 0;
}

// The bytes the FIFO still holds, less the one already sent of a word half
// gone. The level search moves parameter 1; it is put back.
i32 BytesStillHeld(u32 b) {
  i32 held = TxFifoLevel(b);
  SetParam(b, kParamTxLevel, HalfDepth(b));
  if (TransferStatus(b) & R_XFER_STATUS_TX_ONE_LESS_MASK) --held;
  return held;
}

// The bytes the board still holds, a refused one included.
i32 HeldOrRefused(u32 b) {
  const i32 held = BytesStillHeld(b);
  return (TransferStatus(b) & R_XFER_STATUS_TX_HALT_MASK) != 0 ? held + 1 : held;
}

// A count the board reports, kept within 0 and the bytes already taken
// from the block: whatever the board says, the position stays inside it.
u32 Within(i32 reported, u32 taken) {
  if (reported < 0) return 0;
  return std::min(static_cast<u32>(reported), taken);
}

void SetUp(u32 b) {
  ClearTransmitSide(b);
  SetParam(b, kParamSingleByte, 0);
  SetParam(b, kParamTxLevel, HalfDepth(b));
  SetParam(b, kParam4, kParam4Value);
  Out16(b, A_FIFO_COMMAND, kFifoNormal);
  Strobe(b, A_STROBE7);
}

// Sends count >= 2 bytes as words until fewer than two are left; returns
// the bytes of the block not sent (0, or 1 for the single-byte phase
// unless status is set).
u32 BlockPhase(u32 b, const u8* data, u32 count) {
  BoardState& board = g_boards[b];
  u32 taken = 0;  // bytes of data queued, those the board holds included
  u32 n = count;  // bytes not yet queued
  // The clock restarts only when bytes really leave: at a fill once the
  // FIFO, seen at least half full since the last fill, has fallen below
  // half; at a halt after which more bytes are known to have left than at
  // the last restart; and when the time is up but the board holds fewer
  // bytes than when the clock last started. A listener that keeps refusing
  // the same byte so runs into the time-out.
  u32 left_at_start = 0;     // bytes known to have left when the clock last started
  bool was_at_level = false;  // the level bit was seen since the last fill or halt
  Strobe(b, A_STROBE1);
  DiscardFifoStatus(b, kFifoStatusSettleReads);
  u32 start = platform::TickCount();
  for (;;) {
    const bool at_level = (In16(b, A_FIFO_STATUS) & R_FIFO_STATUS_TX_LEVEL_MASK) != 0;
    if (!at_level && n >= 2) {
      // Below half full: queue up to a FIFO's depth of bytes, every word of them.
      const u32 m = std::min<u32>(board.fifo_depth, n) & ~1u;
      for (u32 i = 0; i < m; i += 2) {
        Out16(b, A_FIFO_DATA, static_cast<u16>(data[taken + i] | data[taken + i + 1] << 8));
      }
      taken += m;
      n -= m;
      if (was_at_level) start = platform::TickCount();  // words left since
      was_at_level = false;
      continue;
    }
    if (at_level) was_at_level = true;
    if (n < 2 && (In16(b, A_FIFO_STATUS) & R_FIFO_STATUS_TX_EMPTY_MASK) && Finished(TransferStatus(b)) &&
        Finished(TransferStatus(b))) {
      return n;
    }
    const bool gone = ListenerGone(b);
    if (gone || BlockWaitRunOut(b, start)) {
      // A slow listener drains the FIFO without a fill or a halt to show
      // it: bytes gone since the clock last started restart it.
      const u32 left = taken - Within(HeldOrRefused(b), taken);
      if (!gone && left > left_at_start) {
        left_at_start = left;
        start = platform::TickCount();
        continue;
      }
      // Stop, and count what the board still holds as not sent.
      if (TransferStatus(b) & R_XFER_STATUS_TX_WAIT_MASK) Strobe(b, A_STROBE0);
      n += Within(HeldOrRefused(b), taken);
      ClearTransmitSide(b);
      board.status |= kStatusTimeout;
      return n;
    }
    if (TransferStatus(b) & R_XFER_STATUS_TX_WAIT_MASK) continue;
    if (TransferStatus(b) & R_XFER_STATUS_TX_HALT_MASK) {
      // The bytes held and the refused one go again.
      const u32 back = Within(BytesStillHeld(b) + 1, taken);
      Strobe(b, A_STROBE7);
      ClearTransmitSide(b);
      taken -= back;
      n += back;
      was_at_level = false;  // the FIFO was cleared: the next fill sends bytes again
      if (taken > left_at_start) {  // every byte before the refused one has left
        left_at_start = taken;
        start = platform::TickCount();
      }
    }
    if (n == board.block_mark && board.block_total == 0) {
      board.status |= kStatusNotAddressed;  // nothing of the block transmit went out
      return n;
    }
    Strobe(b, A_STROBE1);
    DiscardFifoStatus(b, kFifoStatusSettleReads);
  }
}

// Sends one byte as a word that carries it alone; returns 1 when it did
// not go out (status then set), else 0.
u32 SingleBytePhase(u32 b, u8 byte) {
  BoardState& board = g_boards[b];
  const u16 word = static_cast<u16>(static_cast<i16>(static_cast<i8>(byte)));
  Strobe(b, A_STROBE1);
  SetParam(b, kParamSingleByte, 1);
  Out16(b, A_FIFO_DATA, word);
  const u32 start = platform::TickCount();
  for (;;) {
    Strobe(b, A_STROBE6);
    for (;;) {
      const u16 t = TransferStatus(b);
      if (t == TransferStatus(b) && (t & kTxByteMask) == kTxDoneValue) return 0;
      if (ListenerGone(b) || BlockWaitRunOut(b, start)) {
        if (TransferStatus(b) & R_XFER_STATUS_TX_WAIT_MASK) Strobe(b, A_STROBE0);
        ClearTransmitSide(b);
        board.status |= kStatusTimeout;
        return 1;
      }
      const u16 now = TransferStatus(b);
      if (now & R_XFER_STATUS_TX_WAIT_MASK) continue;
      if (now & R_XFER_STATUS_TX_HALT_MASK) {
        Strobe(b, A_STROBE7);
        ClearTransmitSide(b);
        if (board.block_total == 0) {
          board.status |= kStatusNotAddressed;
          return 1;
        }
      } else {
        Out16(b, A_FIFO_COMMAND, kFifoAskEmpty);
        if (In16(b, A_FIFO_STATUS) & R_FIFO_STATUS_TX_EMPTY_MASK) return 0;
        ClearTransmitSide(b);
      }
      // Again, on the phase's one clock.
      Out16(b, A_FIFO_DATA, word);
      Strobe(b, A_STROBE1);
      DiscardTransferStatus(b, kResendSettleReads);
      break;
    }
  }
}

// Every exit but the empty block's leaves the engine stopped and the
// transmit side clear.
void EndPhase(u32 b, u32 not_sent) {
  BoardState& board = g_boards[b];
  board.block_total += board.block_mark - not_sent;
  Strobe(b, A_STROBE0);
  ClearTransmitSide(b);
}

}  // namespace

void ExtendedTransmit(u32 b, const u8* data, u32 count) {
  if (!PortDriverOpen()) return;
  BoardState& board = g_boards[b];
  board.block_mark = count;
  Strobe(b, A_STROBE0);
  if (count == 0) return;
  SetUp(b);
  if (count > 1) {
    const u32 n = BlockPhase(b, data, count);
    EndPhase(b, n);
    board.block_mark = n;
    if (n == 0 || board.status != 0) return;
  }
  EndPhase(b, SingleBytePhase(b, data[count - 1]));
}

}  // namespace gpbus
