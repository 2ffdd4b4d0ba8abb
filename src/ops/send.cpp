// ieee488_send: addresses one device as the only listener, the board as
// talker, and sends the data with the output end-of-string.
#include "chip/bus_commands.h"
#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "foreign/foreign_api.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/exchange.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kSendFrame = kFrameExchange;

// Every step stops the send at the first wait that fails: bytes sent stay
// sent, nothing more goes out.
bool Address(u32 b, i32 address) {
  TakeControl(b);  // its result is not looked at: the first command's wait tells
  ChipOut(b, A_AUXMR, kAuxSetRen);
  if (PutByte(b, kCmdUnlisten) || PutByte(b, kCmdUntalk) || SendListenAddress(b, address)) return false;
  ChipOut(b, A_AUXMR, kAuxLocalUnlisten);
  // The chip, seeing its own talk address, becomes the talker.
  if (SendTalkAddress(b, ChipIn(b, A_ADR0))) return false;
  GoToStandby(b);
  return true;
}

bool SendData(u32 b, const char* data, u32 count) {
  if (data == nullptr) return true;
  for (u32 i = 0; i < count && data[i] != '\0'; ++i) {
    if (PutByte(b, static_cast<u8>(data[i]))) return false;
  }
  return true;
}

// The output end-of-string; its last byte goes with EOI.
void SendEndOfString(u32 b) {
  const BoardState& board = g_boards[b];
  if (board.output_eos2_set && PutByte(b, board.output_eos)) return;
  ChipOut(b, A_AUXMR, kAuxSendEoi);
  PutByte(b, board.output_eos2_set ? board.output_eos2 : board.output_eos);
}

// Leaves the bus in standby, the device a listener and the board the talker.
u32 NativeSend(u32 b, i32 address, const char* data, u32 count) {
  if (Address(b, address) && SendData(b, data, count)) SendEndOfString(b);
  return g_boards[b].status;
}

u32 ForeignSendOnBoard(u32 b, i32 address, const char* data, u32 count, u32* status_out) {
  const BoardState& board = g_boards[b];
  g_foreign.ibsre(board.foreign_board, 1);  // REN; its result is not looked at
  return ForeignSend(board.foreign_board, address, data, count, status_out, board.output_eos,
                     board.output_eos2);
}

}  // namespace
}  // namespace gpbus

extern "C" uint32_t ieee488_send(int address, const char* text, uint32_t count, uint32_t* status_out) {
  using namespace gpbus;
  CallFrame<kSendFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  if (!DeviceAddressInRange(address)) return frame.RefuseAddress();
  const u32 b = frame.board();
  return frame.Return(frame.foreign() ? ForeignSendOnBoard(b, address, text, count, status_out)
                                      : NativeSend(b, address, text, count));
}
