// ieee488_receive: the board listens, without addressing anyone, and stores
// what the talker sends until a count, the input end-of-string or END.
#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/exchange.h"

namespace gpbus {
namespace {

using namespace chip;

// A lock failure leaves the caller's status untouched.
constexpr FrameOptions kReceiveFrame = kFrameInitialise | kFrameNeedsDriver | kFrameStoreRefusal |
                                       kFrameClearNative;

constexpr u8 kCr = 0x0D;
constexpr u8 kLf = 0x0A;

// Nothing goes on the bus: the talker was addressed before, by this board
// or another controller. The board stays a listener.
u32 NativeReceive(u32 b, char* buffer, u32 max_count, u32* count_out) {
  const u8 eos = g_boards[b].input_eos;
  ChipOut(b, A_AUXMR, kAuxListen);
  u32 stored = 0;
  while (stored < max_count) {
    if (WaitInput(b)) break;
    const u8 c = ChipIn(b, A_DIR);
    if (c == eos) {
      if (c != kCr && c != kLf) buffer[stored++] = static_cast<char>(c);
      break;
    }
    // With LF as the end-of-string every CR is dropped, wherever it stands.
    if (!(c == kCr && eos == kLf)) buffer[stored++] = static_cast<char>(c);
    if (IEEE488_FLAGS[b] & R_ISR1_END_MASK) break;
  }
  if (count_out != nullptr) *count_out = stored;
  if (stored < max_count) buffer[stored] = '\0';  // a full buffer gets no NUL
  return g_boards[b].status;
}

}  // namespace
}  // namespace gpbus

extern "C" uint32_t ieee488_receive(char* buffer, uint32_t max_count, uint32_t* count_out,
                                    uint32_t* status_out) {
  using namespace gpbus;
  CallFrame<kReceiveFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  const BoardState& board = g_boards[b];
  return frame.Return(frame.foreign()
                          ? ForeignReceive(board.foreign_board, buffer, max_count, count_out, status_out,
                                           board.input_eos)
                          : NativeReceive(b, buffer, max_count, count_out));
}
