// ieee488_transmit on a foreign board: commands through ibcmd, data through
// SendDataBytes, and ibgts at the end.
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "ops/transmit.h"

namespace gpbus {
namespace {

bool Failed() { return (*g_foreign.user_ibsta & kIbstaError) != 0; }

// After a data byte or a keyword's command: 2 for an addressing error, 8 for any other.
u32 CallResult() { return MapForeignStatus(0); }

void Command(i16 fb, u8 byte) { g_foreign.ibcmd(fb, &byte, 1); }

void Data(i16 fb, u8 byte, i32 end_mode) { g_foreign.SendDataBytes(fb, &byte, 1, end_mode); }

u8 PrimaryAddress(i16 fb) {
  i32 address = 0;
  g_foreign.ibask(fb, 1, &address);
  return static_cast<u8>(address);
}

u32 EndOfString(const BoardState& board) {
  const i16 fb = board.foreign_board;
  if (board.output_eos2_set) Data(fb, board.output_eos, kEndNone);  // its status is not looked at
  Data(fb, board.output_eos2_set ? board.output_eos2 : board.output_eos, kEndLastByte);
  return CallResult();
}

u32 RunKeyword(BoardState& board, TransmitMode mode, u8 keyword) {
  const i16 fb = board.foreign_board;
  u8 command = KeywordCommandByte(keyword);
  switch (keyword) {
    case kNoKeyword: return kStatusNoKeyword;
    case kKwUnl: command = kCmdUnlisten; break;
    case kKwTct: command = kCmdTakeControl; break;
    case kKwEnd: return mode == TransmitMode::Data ? EndOfString(board) : kStatusModeError;
    case kKwIfc: g_foreign.ibsic(fb); return 0;
    case kKwRen: g_foreign.ibsre(fb, 1); return 0;
    case kKwGtl:
      g_foreign.ibsre(fb, 0);
      command = kCmdGoToLocal;
      break;
    case kKwMla: command = ListenAddressByte(PrimaryAddress(fb)); break;
    case kKwMta: command = TalkAddressByte(PrimaryAddress(fb)); break;
    case kKwEoi: board.eoi_pending = 1; return 0;
    default: break;
  }
  if (command == kNoCommandByte) return 0;  // LISTEN, TALK, DATA, SEC, CMD, PPE choose the mode only
  Command(fb, command);
  return CallResult();
}

u32 RunNumber(i16 fb, TransmitMode mode, u8 n, bool with_eoi) {
  if (mode == TransmitMode::Data) {
    Data(fb, n, with_eoi ? kEndLastByte : kEndNone);
    return CallResult();
  }
  Command(fb, NumberCommandByte(mode, n));
  return Failed() ? kStatusTimeout : 0;  // an address that fails is bit 8 whatever the code
}

u32 RunString(i16 fb, TransmitMode mode, const Token& token) {
  if (mode != TransmitMode::Command && mode != TransmitMode::Data) return kStatusModeError;
  u32 result = 0;
  ForEachStringByte(token, [&](u8 byte) {
    if (mode == TransmitMode::Command) {
      Command(fb, byte);
    } else {
      Data(fb, byte, kEndNone);  // a string never carries EOI here
    }
    result = CallResult();
    return result != 0;
  });
  return result;
}

u32 RunToken(BoardState& board, TransmitMode mode, const Token& token) {
  const bool with_eoi = board.eoi_pending != 0;
  const bool keeps_eoi = token.kind == TokenKind::Separator ||
                         (token.kind == TokenKind::Word && token.value == kKwEoi);
  if (!keeps_eoi) board.eoi_pending = 0;
  switch (token.kind) {
    case TokenKind::Bad: return kStatusBadToken;
    case TokenKind::Number: return RunNumber(board.foreign_board, mode, token.value, with_eoi);
    case TokenKind::String: return RunString(board.foreign_board, mode, token);
    case TokenKind::Word: return RunKeyword(board, mode, token.value);
    case TokenKind::End:
    case TokenKind::Separator: break;
  }
  return 0;
}

}  // namespace

void ForeignExecuteToken(u32 b, TransmitMode mode, const Token& token) {
  BoardState& board = g_boards[b];
  board.status |= RunToken(board, mode, token);
}

u32 ForeignTransmit(u32 b, const char* text, u32 length) {
  RunTransmitText(b, text, length, ForeignExecuteToken);
  u32 ignored;
  ForeignAtnControl(g_boards[b].foreign_board, false, &ignored);
  return g_boards[b].status;
}

}  // namespace gpbus
