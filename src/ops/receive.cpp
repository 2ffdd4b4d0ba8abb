// ieee488_receive: the board listens, without addressing anyone, and stores
// what the talker sends until a count, the input end-of-string or END.
#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/call_frame.h"
#include "frame/shared_board.h"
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
// or another controller. The board stays a listener. A read that stops at
// its count holds the talker off after the last byte (unless it came with
// END), so that its next byte stays with it for the next read; the
// hand-shake goes back to normal, the byte held stays held.
u32 NativeReceive(u32 b, char* buffer, u32 max_count, u32* count_out) {
  BoardState& board = g_boards[b];
  const u8 eos = board.input_eos;
  const u8 normal = static_cast<u8>(kAuxRegA | board.eos_mode);
  ChipOut(b, A_AUXMR, kAuxListen);
  ReleaseHeldByte(b);  // the byte an earlier read held off
  u32 stored = 0;
  bool holding = false;
  while (stored < max_count) {
    if (WaitInput(b)) break;
    if (max_count - stored == 1 && !(IEEE488_FLAGS[b] & R_ISR1_END_MASK) && !holding) {
      HoldOffEach(b, normal);
      holding = true;
    }
    const u8 c = ChipIn(b, A_DIR);
    if (holding) NoteInputHeldOff(b);
    if (c == eos) {
      if (c != kCr && c != kLf) buffer[stored++] = static_cast<char>(c);
      break;
    }
    // With LF as the end-of-string every CR is dropped, wherever it stands.
    if (!(c == kCr && eos == kLf)) buffer[stored++] = static_cast<char>(c);
    if (IEEE488_FLAGS[b] & R_ISR1_END_MASK) break;
    if (stored < max_count) ReleaseHeldByte(b);  // a CR dropped at the last place
  }
  if (holding) ChipOut(b, A_AUXMR, normal);
  if (count_out != nullptr) *count_out = stored;
  if (stored < max_count) buffer[stored] = '\0';  // a full buffer gets no NUL
  return board.status;
}

}  // namespace
}  // namespace gpbus

extern "C" uint32_t ieee488_receive(char* buffer, uint32_t max_count, uint32_t* count_out,
                                    uint32_t* status_out) {
  using namespace gpbus;
  if (buffer == nullptr) max_count = 0;  // no buffer is no room: nothing is stored
  CallFrame<kReceiveFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  const BoardState& board = g_boards[b];
  return frame.Return(frame.foreign()
                          ? ForeignReceive(board.foreign_board, buffer, max_count, count_out, status_out,
                                           board.input_eos)
                          : NativeReceive(b, buffer, max_count, count_out));
}
