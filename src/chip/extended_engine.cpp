// The FIFO level searches shared by the extended board's engines.
#include "chip/extended_engine.h"

#include "chip/extension_access.h"

namespace gpbus {
namespace {

using namespace ext;

// Twice the words the FIFO holds: a binary search of the threshold in
// parameter param against level_bit, which is set while the FIFO's free
// words are at most the threshold. The parameter is left at the last probe.
i32 TwiceWordsHeld(u32 b, u16 param, u16 level_bit) {
  const i16 depth = static_cast<i16>(g_boards[b].fifo_depth);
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
  // The search stops one threshold off the free words (below when they are
  // even, above when odd): XOR 1 puts the count of words held right.
  const i16 words = static_cast<i16>((depth - v) ^ 1);
  return 2 * static_cast<i32>(words);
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
