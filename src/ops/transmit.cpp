// ieee488_transmit: runs a command text on the current board, and the native
// board's execution of each token through the chip primitives.
#include "ops/transmit.h"

#include "chip/chip_registers.h"
#include "chip/primitives.h"
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

using namespace chip;

BoardState& Current() { return g_boards[CurrentBoard()]; }

void SetStatus(u32 bits) { Current().status |= bits; }

bool TalkerActive() { return (ChipIn(kRegAddressStatus) & kAdsTalker) != 0; }

// Writes a byte to the output register and waits until the chip takes it;
// true when the wait failed.
bool Put(u8 byte) {
  ChipOut(kRegData, byte);
  return WaitOutput();
}

// A byte under ATN.
void Command(u8 byte) {
  TakeControl();
  Put(byte);
}

// A byte as data: only a talker may send it.
void DataByte(u8 byte) {
  if (!TalkerActive()) {
    SetStatus(kStatusNotAddressed);
    return;
  }
  GoToStandby();
  Put(byte);
}

// MLA and MTA: the own address, sent a second time when the chip did not
// take it the first time.
void OwnAddress(u8 base, u8 mask, u8 active_bit) {
  if (base == kListenBase) {
    ChipOut(kRegAuxMode, kAuxListen);
    SettleDelay();
  }
  const u8 v = static_cast<u8>(base | (ChipIn(kRegAddress) & mask));
  TakeControl();
  Put(v);
  SettleDelay();
  if (ChipIn(kRegAddressStatus) & active_bit) return;
  Put(v);
  SettleDelay();
}

void EndOfString() {
  const BoardState& board = Current();
  if (!TalkerActive()) {
    SetStatus(kStatusNotAddressed);
    return;
  }
  GoToStandby();
  if (board.output_eos2_set) Put(board.output_eos);  // a failure here does not stop the sequence
  ChipOut(kRegAuxMode, kAuxSendEoi);
  Put(board.output_eos2_set ? board.output_eos2 : board.output_eos);
}

void RunKeyword(TransmitMode mode, u8 keyword) {
  if (const u8 byte = KeywordCommandByte(keyword); byte != kNoCommandByte) {
    Command(byte);
    return;
  }
  switch (keyword) {
    case kNoKeyword:
      SetStatus(kStatusNoKeyword);
      break;
    case kKwUnl:
      ChipOut(kRegAuxMode, kAuxLocalUnlisten);
      Command(kCmdUnlisten);
      break;
    case kKwEnd:
      if (mode == TransmitMode::Data) {
        EndOfString();
      } else {
        SetStatus(kStatusModeError);
      }
      break;
    case kKwIfc:
      ChipOut(kRegAuxMode, kAuxSetIfc);
      ChipOut(kRegAuxMode, kAuxClearIfc);
      break;
    case kKwGtl:
      ChipOut(kRegAuxMode, kAuxClearRen);
      Command(kCmdGoToLocal);
      break;
    case kKwRen:
      ChipOut(kRegAuxMode, kAuxSetRen);
      break;
    case kKwTct:
      TakeControl();
      ChipOut(kRegData, kCmdTakeControl);  // the controller hands over: no wait
      break;
    case kKwMla:
      OwnAddress(kListenBase, kPrimaryMask, kAdsListener);
      break;
    case kKwMta:
      OwnAddress(kTalkBase, kTalkMask, kAdsTalker);
      break;
    case kKwEoi:
      ChipOut(kRegAuxMode, kAuxSendEoi);
      break;
    default:  // LISTEN, TALK, DATA, SEC, CMD, PPE only choose the mode
      break;
  }
}

void RunNumber(TransmitMode mode, u8 n, u8 address_status) {
  if (mode == TransmitMode::Data) {
    DataByte(n);
    return;
  }
  Command(NumberCommandByte(mode, n));
  // Addressing another talker while listening: keep listening.
  if (mode == TransmitMode::Talk && (address_status & kAdsListener) != 0 && n != ChipIn(kRegAddress)) {
    ChipOut(kRegAuxMode, kAuxListen);
  }
}

void RunString(TransmitMode mode, const Token& token) {
  if (mode == TransmitMode::Command) {
    TakeControl();
  } else if (mode == TransmitMode::Data) {
    if (!TalkerActive()) {
      SetStatus(kStatusNotAddressed);
      return;
    }
    GoToStandby();
  } else {
    SetStatus(kStatusModeError);
    return;
  }
  ForEachStringByte(token, Put);
}

// The mode a token leaves the run in.
TransmitMode ModeAfter(TransmitMode mode, const Token& token) {
  if (token.kind != TokenKind::Word) return mode;
  switch (token.value) {
    case kKwListen: return TransmitMode::Listen;
    case kKwTalk: return TransmitMode::Talk;
    case kKwData:
    case kKwEoi: return TransmitMode::Data;
    case kKwSec: return TransmitMode::Secondary;
    case kKwEnd: return mode;
    default: return TransmitMode::Command;
  }
}

}  // namespace

void ExecuteToken(TransmitMode mode, const Token& token) {
  BoardState& board = Current();
  if (board.foreign_board >= 0) {
    board.status |= ForeignExecuteToken(board.foreign_board, mode, token);
    return;
  }
  const u8 address_status = ChipIn(kRegAddressStatus);
  switch (token.kind) {
    case TokenKind::Bad:
      SetStatus(kStatusBadToken);
      break;
    case TokenKind::Number:
      RunNumber(mode, token.value, address_status);
      break;
    case TokenKind::String:
      RunString(mode, token);
      break;
    case TokenKind::Word:
      RunKeyword(mode, token.value);
      break;
    case TokenKind::End:
    case TokenKind::Separator:
      break;
  }
}

}  // namespace gpbus

extern "C" uint32_t ieee488_transmit(const char* text, uint32_t length, uint32_t* status_out) {
  using namespace gpbus;
  EnsureInitialised();  // opens the library first
  const u32 b = CurrentBoard();
  BoardState& board = g_boards[b];
  auto store = [&](u32 status) {
    if (status_out != nullptr) *status_out = status;
    return status;
  };
  if (board.foreign_board < 0 && !PortDriverOpen()) return store(kStatusTimeout);
  if (LockBoard(b) != 0) return kStatusTimeout;

  board.status = 0;
  TransmitMode mode = TransmitMode::Command;
  TransmitCursor cursor{text, text != nullptr ? length : 0};
  Token token{};
  while (NextToken(cursor, token) != TokenKind::End) {
    mode = ModeAfter(mode, token);
    ExecuteToken(mode, token);
    if (board.status & kStatusTimeout) break;
  }

  if (board.foreign_board >= 0) {
    u32 ignored;
    ForeignAtnControl(board.foreign_board, false, &ignored);
  } else {
    GoToStandby();
  }
  const u32 status = store(board.status);
  UnlockBoard(b);
  return status;
}
