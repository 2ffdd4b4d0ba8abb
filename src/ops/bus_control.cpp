// Direct control of the current board's bus and the probes: raw command
// bytes under ATN, ATN and REN by hand, whether a device listens at an
// address, what kind of board answers, and the debug record.
#include <cstring>

#include "chip/bus_commands.h"
#include "chip/controller_registers.h"
#include "chip/extension_registers.h"
#include "chip/fifo_chip_registers.h"
#include "chip/primitives.h"
#include "config/discovery.h"
#include "foreign/foreign_backend.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kCommandFrame = kFrameExchange;
constexpr FrameOptions kLineFrame = kFrameInitialise | kFrameNeedsDriver;
constexpr FrameOptions kBoardProbeFrame = kFrameInitialise | kFrameNativeOnly | kFrameNeedsDriver;

// The listener probe: reads of the extension block's line status before the
// last one counts, and reads of the address register as a pause before the
// FIFO chip's line status is looked at.
constexpr int kLineStatusReads = 11;
constexpr int kFifoProbePauseReads = 10;

// The board-kind probe's test pattern at the address register.
constexpr u8 kAddressTestFirst = 0x05;
constexpr u8 kAddressTestSecond = 0x0A;
constexpr u8 kAddressRegisterFixedBits = 0xC0;  // clear in a chip's address register

// ieee488_board_present's answers.
constexpr u8 kNoBoard = 0;
constexpr u8 kChipBoard = 1;      // a controller chip (or a foreign board)
constexpr u8 kExtendedBoard = 3;  // the extension block answers

// The debug record: the library writes no log, so it stays as loaded.
constexpr u32 kDebugRecordWords = 67;
const u32 g_debug_record[kDebugRecordWords] = {};
static_assert(sizeof g_debug_record == 268);

bool ControllerInCharge(u32 b) { return (ChipIn(b, A_ADSR) & R_ADSR_CIC_MASK) != 0; }

u32 NativeCommands(u32 b, const u8* bytes, u32 count) {
  if (!ControllerInCharge(b)) return kStatusNotController;
  TakeControl(b);
  for (u32 i = 0; i < count; ++i) {
    const u8 before = ChipIn(b, A_ADSR);
    const u8 byte = bytes[i];
    ChipOut(b, A_CDOR, byte);
    if (WaitOutput(b)) break;
    // Another device addressed to talk while the board listens: it keeps listening.
    if ((before & R_ADSR_LA_MASK) && (byte & kTalkBase) && (byte & kPrimaryMask) != ChipIn(b, A_ADR0)) {
      ChipOut(b, A_AUXMR, kAuxListen);
    }
  }
  return g_boards[b].status;
}

u32 NativeAtn(u32 b, bool take) {
  if (!ControllerInCharge(b)) return kStatusNotController;
  if (take) {
    TakeControl(b);
  } else {
    GoToStandby(b);
  }
  return g_boards[b].status;
}

// UNL under ATN, waiting until the chip has sent it.
void Unlisten(u32 b) {
  ChipOut(b, A_CDOR, kCmdUnlisten);
  WaitOutput(b);
}

// Addresses the device to listen, lets the bus go, and reads the board's
// line that tells whether a listener answered. Without that line (a plain
// board) or without control of the bus it cannot tell, and answers 1.
u8 NativeListenerPresent(u32 b, i32 address) {
  const BoardState& board = g_boards[b];
  if (!board.ext_enabled && !board.has_fifo) return 1;
  if (!ControllerInCharge(b)) return 1;
  TakeControl(b);
  Unlisten(b);
  SendListenAddress(b, address);
  GoToStandby(b);
  u8 answer;
  if (board.ext_enabled) {
    u16 lines = 0;
    for (int i = 0; i < kLineStatusReads; ++i) lines = PortIn16(b, PortAt(board.port_base, ext::A_LINE_STATUS));
    answer = (lines & ext::R_LINE_STATUS_LISTENER_MASK) ? 1 : 0;
  } else {
    for (int i = 0; i < kFifoProbePauseReads; ++i) ChipIn(b, A_ADR0);
    ChipOut(b, A_AUXMR, fifo_chip::kAuxPageIn);
    answer = (ChipIn(b, fifo_chip::A_LINE_STATUS) & fifo_chip::R_LINE_STATUS_LISTENER_MASK) ? 1 : 0;
    ChipOut(b, fifo_chip::A_AUXMR2, fifo_chip::kAuxPageOut);
  }
  TakeControl(b);
  Unlisten(b);
  return answer;
}

// The foreign library's listener test: its 16-bit answer, nonzero for a listener.
u16 ForeignListenerPresent(i16 board, i32 address) {
  i16 listener = 0;
  if (address >= 100) {
    g_foreign.ibln(board, address / 100, kSecondaryBase + address % 100, &listener);
  } else {
    g_foreign.ibln(board, address, 0, &listener);
  }
  return static_cast<u16>(listener);
}

// The address register of a chip holds what is written to it, and its top
// two bits read clear.
bool AddressRegisterAnswers(u32 b) {
  const u8 saved = ChipIn(b, A_ADR0);
  if (saved & kAddressRegisterFixedBits) return false;
  ChipOut(b, A_ADR, kAddressTestFirst);
  const u8 first = ChipIn(b, A_ADR0);
  ChipOut(b, A_ADR, kAddressTestSecond);
  const u8 second = ChipIn(b, A_ADR0);
  ChipOut(b, A_ADR, saved);
  return first == kAddressTestFirst && second == kAddressTestSecond;
}

u8 NativeBoardPresent(u32 b) {
  if (ProbeExtension(b, g_boards[b].port_base)) return kExtendedBoard;
  return AddressRegisterAnswers(b) ? kChipBoard : kNoBoard;
}

}  // namespace
}  // namespace gpbus

// The bytes go out with ATN asserted, and ATN stays asserted afterwards.
extern "C" uint32_t ieee488_commands(const uint8_t* bytes, uint32_t count, uint32_t* status_out) {
  using namespace gpbus;
  if (bytes == nullptr) count = 0;  // no bytes: none to send
  CallFrame<kCommandFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  if (frame.foreign()) {
    g_foreign.ibcmd(g_boards[b].foreign_board, bytes, ForeignCount(count));
    return MapForeignStatus(0, status_out);
  }
  return frame.Return(NativeCommands(b, bytes, count));
}

extern "C" uint32_t ieee488_atn(uint8_t take, uint32_t* status_out) {
  using namespace gpbus;
  CallFrame<kCommandFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  if (frame.foreign()) return ForeignAtnControl(g_boards[b].foreign_board, take != 0, status_out);
  return frame.Return(NativeAtn(b, take != 0));
}

extern "C" uint32_t ieee488_ren(int8_t on) {
  using namespace gpbus;
  const CallFrame<kLineFrame> frame(nullptr);
  if (frame.refused()) return 0;
  const u32 b = frame.board();
  if (frame.foreign()) {
    g_foreign.ibsre(g_boards[b].foreign_board, on);
  } else {
    ChipOut(b, A_AUXMR, on != 0 ? kAuxSetRen : kAuxClearRen);
  }
  return 0;
}

// 0 only after a test that found no listener (or with no port driver).
extern "C" uint8_t ieee488_listener_present(int address) {
  using namespace gpbus;
  const CallFrame<kLineFrame> frame(nullptr);
  if (frame.refusal() == Refusal::kNoDriver) return 0;
  if (frame.refused()) return 1;
  const u32 b = frame.board();
  if (frame.foreign()) return ForeignListenerPresent(g_boards[b].foreign_board, address) != 0 ? 1 : 0;
  return NativeListenerPresent(b, address);
}

extern "C" uint8_t ieee488_board_present(void) {
  using namespace gpbus;
  const CallFrame<kBoardProbeFrame> frame(nullptr);
  if (frame.refusal() == Refusal::kForeign) return kChipBoard;
  if (frame.refused()) return kNoBoard;
  return NativeBoardPresent(frame.board());
}

// No open and no lock: a copy of a record nothing writes.
extern "C" void debugio488(uint32_t* record) {
  using namespace gpbus;
  if (record != nullptr) std::memcpy(record, g_debug_record, sizeof g_debug_record);
}
