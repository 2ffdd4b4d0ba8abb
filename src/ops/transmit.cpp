// ieee488_transmit: runs a command text on the current board, and the native
// board's execution of each token through the chip primitives.
#include "ops/transmit.h"

#include "chip/controller_registers.h"
#include "chip/primitives.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr FrameOptions kTransmitFrame = kFrameInitialise | kFrameNeedsDriver | kFrameStoreRefusal |
                                        kFrameClearStatus;

void SetStatus(u32 b, u32 bits) { g_boards[b].status |= bits; }

bool TalkerActive(u32 b) { return (ChipIn(b, A_ADSR) & R_ADSR_TA_MASK) != 0; }

// Writes a byte to the output register and waits until the chip takes it;
// true when the wait failed.
bool Put(u32 b, u8 byte) {
  ChipOut(b, A_CDOR, byte);
  return WaitOutput(b);
}

// A byte under ATN.
void Command(u32 b, u8 byte) {
  TakeControl(b);
  Put(b, byte);
}

// A byte as data: only a talker may send it.
void DataByte(u32 b, u8 byte) {
  if (!TalkerActive(b)) {
    SetStatus(b, kStatusNotAddressed);
    return;
  }
  GoToStandby(b);
  Put(b, byte);
}

// MLA and MTA: the own address, sent a second time when the chip did not
// take it the first time.
void OwnAddress(u32 b, u8 base, u8 mask, u8 active_bit) {
  if (base == kListenBase) {
    ChipOut(b, A_AUXMR, kAuxListen);
    SettleDelay(b);
  }
  const u8 v = static_cast<u8>(base | (ChipIn(b, A_ADR0) & mask));
  TakeControl(b);
  Put(b, v);
  SettleDelay(b);
  if (ChipIn(b, A_ADSR) & active_bit) return;
  Put(b, v);
  SettleDelay(b);
}

void EndOfString(u32 b) {
  const BoardState& board = g_boards[b];
  if (!TalkerActive(b)) {
    SetStatus(b, kStatusNotAddressed);
    return;
  }
  GoToStandby(b);
  if (board.output_eos2_set) Put(b, board.output_eos);  // a failure here does not stop the sequence
  ChipOut(b, A_AUXMR, kAuxSendEoi);
  Put(b, board.output_eos2_set ? board.output_eos2 : board.output_eos);
}

void RunKeyword(u32 b, TransmitMode mode, u8 keyword) {
  if (const u8 byte = KeywordCommandByte(keyword); byte != kNoCommandByte) {
    Command(b, byte);
    return;
  }
  switch (keyword) {
    case kNoKeyword:
      SetStatus(b, kStatusNoKeyword);
      break;
    case kKwUnl:
      ChipOut(b, A_AUXMR, kAuxLocalUnlisten);
      Command(b, kCmdUnlisten);
      break;
    case kKwEnd:
      if (mode == TransmitMode::Data) {
        EndOfString(b);
      } else {
        SetStatus(b, kStatusModeError);
      }
      break;
    case kKwIfc:
      ChipOut(b, A_AUXMR, kAuxSetIfc);
      BusyWaitMs(kIfcPulseMs);  // devices need IFC held, not a glitch
      ChipOut(b, A_AUXMR, kAuxClearIfc);
      // IFC idles every talker and listener, not the chip's hold-off: a byte
      // held off for a read would keep the board from ever listening again.
      ReleaseHeldByte(b);
      break;
    case kKwGtl:
      ChipOut(b, A_AUXMR, kAuxClearRen);
      Command(b, kCmdGoToLocal);
      break;
    case kKwRen:
      ChipOut(b, A_AUXMR, kAuxSetRen);
      break;
    case kKwTct:
      TakeControl(b);
      ChipOut(b, A_CDOR, kCmdTakeControl);  // the controller hands over: no wait
      break;
    case kKwMla:
      OwnAddress(b, kListenBase, kPrimaryMask, R_ADSR_LA_MASK);
      break;
    case kKwMta:
      OwnAddress(b, kTalkBase, kTalkMask, R_ADSR_TA_MASK);
      break;
    case kKwEoi:
      ChipOut(b, A_AUXMR, kAuxSendEoi);
      break;
    default:  // LISTEN, TALK, DATA, SEC, CMD, PPE only choose the mode
      break;
  }
}

void RunNumber(u32 b, TransmitMode mode, u8 n, u8 address_status) {
  if (mode == TransmitMode::Data) {
    DataByte(b, n);
    return;
  }
  Command(b, NumberCommandByte(mode, n));
  // Addressing another talker while listening: keep listening.
  if (mode == TransmitMode::Talk && (address_status & R_ADSR_LA_MASK) != 0 && n != ChipIn(b, A_ADR0)) {
    ChipOut(b, A_AUXMR, kAuxListen);
  }
}

void RunString(u32 b, TransmitMode mode, const Token& token) {
  if (mode == TransmitMode::Command) {
    TakeControl(b);
  } else if (mode == TransmitMode::Data) {
    if (!TalkerActive(b)) {
      SetStatus(b, kStatusNotAddressed);
      return;
    }
    GoToStandby(b);
  } else {
    SetStatus(b, kStatusModeError);
    return;
  }
  ForEachStringByte(token, [b](u8 byte) { return Put(b, byte); });
}

}  // namespace

void NativeExecuteToken(u32 b, TransmitMode mode, const Token& token) {
  const u8 address_status = ChipIn(b, A_ADSR);
  switch (token.kind) {
    case TokenKind::Bad:
      SetStatus(b, kStatusBadToken);
      break;
    case TokenKind::Number:
      RunNumber(b, mode, token.value, address_status);
      break;
    case TokenKind::String:
      RunString(b, mode, token);
      break;
    case TokenKind::Word:
      RunKeyword(b, mode, token.value);
      break;
    case TokenKind::End:
    case TokenKind::Separator:
      break;
  }
}

void RunTransmitText(u32 b, const char* text, u32 length, TokenRunner run) {
  TransmitMode mode = TransmitMode::Command;
  TransmitCursor cursor{text, text != nullptr ? length : 0};
  Token token{};
  while (NextToken(cursor, token) != TokenKind::End) {
    mode = ModeAfter(mode, token);
    run(b, mode, token);
    if (g_boards[b].status & kStatusTimeout) break;
  }
}

u32 NativeTransmit(u32 b, const char* text, u32 length) {
  RunTransmitText(b, text, length, NativeExecuteToken);
  GoToStandby(b);
  return g_boards[b].status;
}

}  // namespace gpbus

extern "C" uint32_t ieee488_transmit(const char* text, uint32_t length, uint32_t* status_out) {
  using namespace gpbus;
  CallFrame<kTransmitFrame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  return frame.Return(frame.foreign() ? ForeignTransmit(b, text, length) : NativeTransmit(b, text, length));
}
