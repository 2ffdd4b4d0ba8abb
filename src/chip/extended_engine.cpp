// The FIFO level searches shared by the extended board's engines.
#include "chip/extended_engine.h"

#include "chip/extension_access.h"

namespace gpbus {
namespace {

using namespace ext;

// Twice the words the FIFO holds, from the level bit of parameter param,
// which is set while the FIFO's free words are at most the threshold. The
// parameter is left at the last probe.
//
// At a depth that is a power of two: a binary search from half the depth
// in halving steps, which stops one threshold off the free words (below
// when they are even, above when odd): XOR 1 puts the count right.
i32 TwiceWordsHeldHalving(u32 b, u16 param, u16 level_bit, i16 depth) {
  i16 step = static_cast<i16>(depth >> 1);
  i16 v = step;
  while (step != 0) {
    SetParam(b, param, static_cast<u16>(v));
    step = static_cast<i16>(step >> 1);
    if (In16(b, A_FIFO_STATUS) & level_bit) {
      v = static_cast<i16>(v - step);
    } else {
      v = static_cast<i16>(v + step);
    }
  }
  if (In16(b, A_FIFO_STATUS) & level_bit) v = static_cast<i16>(v + 1);
  const i16 words = static_cast<i16>((depth - v) ^ 1);
  return 2 * static_cast<i32>(words);
}

// At any other depth the halving steps miss thresholds: the smallest
// threshold that sets the level bit is bisected over 0 to depth instead,
// and is the free words exactly.
i32 TwiceWordsHeldBisecting(u32 b, u16 param, u16 level_bit, u16 depth) {
  u16 low = 0;
  u16 high = depth;  // the bit is set at the depth: no more words can be free
  while (low < high) {
    const u16 mid = static_cast<u16>((low + high) / 2);
    SetParam(b, param, mid);
    if (In16(b, A_FIFO_STATUS) & level_bit) {
      high = mid;
    } else {
      low = static_cast<u16>(mid + 1);
    }
  }
  return 2 * (static_cast<i32>(depth) - low);
}

i32 TwiceWordsHeld(u32 b, u16 param, u16 level_bit) {
  const u16 depth = g_boards[b].fifo_depth;
  if ((depth & (depth - 1)) == 0) return TwiceWordsHeldHalving(b, param, level_bit, static_cast<i16>(depth));
  return TwiceWordsHeldBisecting(b, param, level_bit, depth);
}

}  // namespace

i32 TxFifoLevel(u32 b) {
  if (!PortDriverOpen()) return 0;
  if (In16(b, A_FIFO_STATUS) & R_FIFO_STATUS_TX_FULL_MASK) return 2 * static_cast<i32>(g_boards[b].fifo_depth);
  return TwiceWordsHeld(b, kParamTxLevel, R_FIFO_STATUS_TX_LEVEL_MASK);
}

i32 RxFifoLevel(u32 b) {
  if (!PortDriverOpen()) return 0;
  if (In16(b, A_FIFO_STATUS) & R_FIFO_STATUS_RX_FULL_MASK) return 2 * static_cast<i32>(g_boards[b].fifo_depth);
  i32 bytes = TwiceWordsHeld(b, kParamRxLevel, R_FIFO_STATUS_RX_LEVEL_MASK);
  if (In16(b, A_FIFO_STATUS) & R_FIFO_STATUS_RX_ODD_MASK) ++bytes;
  return static_cast<i16>(bytes);
}

}  // namespace gpbus
