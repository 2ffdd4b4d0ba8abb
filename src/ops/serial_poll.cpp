// ieee488_spoll: a serial poll of one device: its status byte, read with
// the device addressed to talk in serial-poll mode.
#include "chip/bus_commands.h"
#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/exchange.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kSerialPollFrame = kFrameExchange;

// SPE and the talk address, in the order OLDSPOLL chooses; false when a wait failed.
bool EnablePoll(u32 b, i32 address) {
  if (g_process.settings.old_spoll != 0) {
    return !SendTalkAddress(b, address) && !PutByte(b, kCmdPollEnable);
  }
  return !PutByte(b, kCmdPollEnable) && !SendTalkAddress(b, address);
}

// A failed command wait ends the poll where it is, with the board's status.
u32 NativeSerialPoll(u32 b, i32 address, u8* poll_byte) {
  TakeControl(b);
  if (PutByte(b, kCmdUnlisten) || PutByte(b, kCmdUntalk)) return g_boards[b].status;
  ChipOut(b, A_AUXMR, kAuxListen);
  if (!EnablePoll(b, address)) return g_boards[b].status;
  GoToStandby(b);
  const bool timed_out = WaitInput(b);
  ChipOut(b, A_AUXMR, kAuxTakeControlAsync);
  WaitOutput(b);  // its outcome does not change the flow
  if (!timed_out) {
    const u8 status_byte = ChipIn(b, A_DIR);
    if (poll_byte != nullptr) *poll_byte = status_byte;
  }
  if (!PutByte(b, kCmdPollDisable) && !PutByte(b, kCmdUntalk)) ChipOut(b, A_AUXMR, kAuxLocalUnlisten);
  return timed_out ? kStatusTimeout : g_boards[b].status;
}

}  // namespace
}  // namespace gpbus

extern "C" uint32_t ieee488_spoll(int address, uint8_t* poll_byte, uint32_t* status_out) {
  using namespace gpbus;
  CallFrame<kSerialPollFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  if (!DeviceAddressInRange(address)) return frame.RefuseAddress();
  const u32 b = frame.board();
  return frame.Return(frame.foreign()
                          ? ForeignSerialPoll(g_boards[b].foreign_board, address, poll_byte, status_out)
                          : NativeSerialPoll(b, address, poll_byte));
}
