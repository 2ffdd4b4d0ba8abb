// ieee488_enter: addresses one device as the only talker and the board as
// listener, reads until a count, the input end-of-string or END with the
// chip's end-of-string detection on, then takes the bus back and untalks
// the device. The attention mode says how ATN comes back at the end.
#include "chip/bus_commands.h"
#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/call_frame.h"
#include "frame/shared_board.h"
#include "gpbuslib.h"
#include "ops/exchange.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kEnterFrame = kFrameExchange;

constexpr u8 kCr = 0x0D;
constexpr u8 kLf = 0x0A;
// Auxiliary register A during the read: the end-of-string byte compared on
// eight bits sets END; normal hand-shake.
constexpr u8 kEnterRegA = kAuxRegA | R_AUXRA_BIN_MASK | R_AUXRA_REOS_MASK;  // 0x94

bool EndSeen(u32 b) { return (IEEE488_FLAGS[b] & R_ISR1_END_MASK) != 0; }

// False when a wait failed: nothing is read then.
bool Address(u32 b, i32 address) {
  const BoardState& board = g_boards[b];
  if (TakeControl(b) || PutByte(b, kCmdUnlisten) || PutByte(b, kCmdUntalk) || SendTalkAddress(b, address)) {
    return false;
  }
  ChipOut(b, A_AUXMR, kAuxListen);
  ChipOut(b, A_EOSR, board.input_eos);
  ChipOut(b, A_AUXMR, kEnterRegA);
  // ATN mode 0: the chip asserts ATN itself after the byte with END.
  if (board.atn_mode == 0) ChipOut(b, A_AUXMR, kAuxTakeControlOnEnd);
  GoToStandby(b);  // the device starts talking
  return true;
}

// Returns the number of bytes stored. A read that stops at its count
// leaves the next byte with the device: in ATN mode the take-control goes
// before the last byte is read, and the read ends with that byte; otherwise
// the last place's byte is held off (unless it came with END), and a CR
// dropped there lets the next byte come on to the same place.
u32 Read(u32 b, char* buffer, u32 max_count) {
  BoardState& board = g_boards[b];
  const u8 eos = board.input_eos;
  const bool atn_mode = board.atn_mode != 0;
  u32 stored = 0;
  bool control_taken = false;  // the take-control of ATN mode was waited for
  bool holding = false;        // register A holds off after every byte
  while (!WaitInput(b)) {
    const bool last_place = max_count - stored == 1;
    bool ends_here = false;
    if (atn_mode && (EndSeen(b) || last_place)) {
      // ATN mode: take control before the last byte's hand-shake ends; no
      // byte can follow this one.
      ChipOut(b, A_AUXMR, kAuxTakeControlAsync);
      control_taken = !WaitOutput(b);  // a failure sets 8 and the read goes on
      ends_here = true;
    } else if (last_place && !EndSeen(b) && !holding) {
      HoldOffEach(b, kEnterRegA);
      holding = true;
    }
    const u8 c = ChipIn(b, A_DIR);
    if (holding) NoteInputHeldOff(b);
    if (c == eos && (c == kCr || c == kLf)) break;
    if (!(c == kCr && eos == kLf)) buffer[stored++] = static_cast<char>(c);
    if (EndSeen(b) || stored == max_count || ends_here) break;
    ReleaseHeldByte(b);  // a CR dropped at the last place: the next byte may come
  }
  // Wait for the take-control after the END byte to be complete. One that
  // was waited for already is not waited for again: the chip shows CO once,
  // and a second wait would only run into the time-out.
  if (EndSeen(b)) {
    const bool atn_released = (ChipIn(b, A_ADSR) & R_ADSR_NATN_MASK) != 0;
    if (atn_released || (atn_mode && !control_taken)) WaitOutput(b);
  }
  return stored;
}

// Ends every path the same way: ATN released, the device untalked, the
// board no longer listening, end-of-string detection off. A byte held off
// is released once ATN is asserted, so the device keeps it for the next read.
void Finish(u32 b) {
  TakeControl(b);
  PutByte(b, kCmdUntalk);
  ChipOut(b, A_AUXMR, kAuxLocalUnlisten);
  GoToStandby(b);
  ChipOut(b, A_AUXMR, kAuxRegA);
  g_boards[b].eos_mode = 0;
}

u32 NativeEnter(u32 b, char* buffer, u32 max_count, u32* count_out, i32 address) {
  if (count_out != nullptr) *count_out = 0;
  if (max_count == 0) return g_boards[b].status;  // nothing on the bus
  const u32 stored = Address(b, address) ? Read(b, buffer, max_count) : 0;
  if (count_out != nullptr) *count_out = stored;
  if (stored < max_count) buffer[stored] = '\0';  // a full buffer gets no NUL
  Finish(b);
  return g_boards[b].status;
}

}  // namespace
}  // namespace gpbus

extern "C" uint32_t ieee488_enter(char* buffer, uint32_t max_count, uint32_t* count_out, int address,
                                  uint32_t* status_out) {
  using namespace gpbus;
  if (buffer == nullptr) max_count = 0;  // no buffer is no room: nothing is read
  CallFrame<kEnterFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  if (!DeviceAddressInRange(address)) {
    if (count_out != nullptr) *count_out = 0;
    if (max_count != 0) buffer[0] = '\0';  // as a read that stored nothing
    return frame.RefuseAddress();
  }
  const u32 b = frame.board();
  const BoardState& board = g_boards[b];
  return frame.Return(frame.foreign() ? ForeignEnter(board.foreign_board, buffer, max_count, count_out,
                                                     address, status_out, board.input_eos)
                                      : NativeEnter(b, buffer, max_count, count_out, address));
}
