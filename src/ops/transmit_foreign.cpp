// A transmit token on a foreign board: commands through ibcmd, data through
// SendDataBytes.
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "frame/thread_slots.h"
#include "ops/transmit.h"

namespace gpbus {
namespace {

bool Failed() { return (*g_foreign.user_ibsta & kIbstaError) != 0; }

// After a data byte or a keyword's command: 2 for an addressing error, 8 for any other.
u32 CallResult() { return MapForeignStatus(0); }

void Command(i16 board, u8 byte) { g_foreign.ibcmd(board, &byte, 1); }

void Data(i16 board, u8 byte, i32 end_mode) { g_foreign.SendDataBytes(board, &byte, 1, end_mode); }

u8 PrimaryAddress(i16 board) {
  i32 address = 0;
  g_foreign.ibask(board, 1, &address);
  return static_cast<u8>(address);
}

u32 EndOfString(i16 board) {
  const BoardState& b = g_boards[CurrentBoard()];
  if (b.output_eos2_set) Data(board, b.output_eos, kEndNone);  // its status is not looked at
  Data(board, b.output_eos2_set ? b.output_eos2 : b.output_eos, kEndLastByte);
  return CallResult();
}

u32 RunKeyword(i16 board, TransmitMode mode, u8 keyword) {
  u8 command = KeywordCommandByte(keyword);
  switch (keyword) {
    case kNoKeyword: return kStatusNoKeyword;
    case kKwUnl: command = kCmdUnlisten; break;
    case kKwTct: command = kCmdTakeControl; break;
    case kKwEnd: return mode == TransmitMode::Data ? EndOfString(board) : kStatusModeError;
    case kKwIfc: g_foreign.ibsic(board); return 0;
    case kKwRen: g_foreign.ibsre(board, 1); return 0;
    case kKwGtl:
      g_foreign.ibsre(board, 0);
      command = kCmdGoToLocal;
      break;
    case kKwMla: command = ListenAddressByte(PrimaryAddress(board)); break;
    case kKwMta: command = TalkAddressByte(PrimaryAddress(board)); break;
    case kKwEoi: g_boards[CurrentBoard()].eoi_pending = 1; return 0;
    default: break;
  }
  if (command == kNoCommandByte) return 0;  // LISTEN, TALK, DATA, SEC, CMD, PPE choose the mode only
  Command(board, command);
  return CallResult();
}

u32 RunNumber(i16 board, TransmitMode mode, u8 n, bool with_eoi) {
  if (mode == TransmitMode::Data) {
    Data(board, n, with_eoi ? kEndLastByte : kEndNone);
    return CallResult();
  }
  Command(board, NumberCommandByte(mode, n));
  return Failed() ? kStatusTimeout : 0;  // an address that fails is bit 8 whatever the code
}

u32 RunString(i16 board, TransmitMode mode, const Token& token) {
  if (mode != TransmitMode::Command && mode != TransmitMode::Data) return kStatusModeError;
  u32 result = 0;
  ForEachStringByte(token, [&](u8 byte) {
    if (mode == TransmitMode::Command) {
      Command(board, byte);
    } else {
      Data(board, byte, kEndNone);  // a string never carries EOI here
    }
    result = CallResult();
    return result != 0;
  });
  return result;
}

}  // namespace

u32 ForeignExecuteToken(i16 board, TransmitMode mode, const Token& token) {
  BoardState& b = g_boards[CurrentBoard()];
  const bool with_eoi = b.eoi_pending != 0;
  const bool keeps_eoi = token.kind == TokenKind::Separator ||
                         (token.kind == TokenKind::Word && token.value == kKwEoi);
  if (!keeps_eoi) b.eoi_pending = 0;
  switch (token.kind) {
    case TokenKind::Bad: return kStatusBadToken;
    case TokenKind::Number: return RunNumber(board, mode, token.value, with_eoi);
    case TokenKind::String: return RunString(board, mode, token);
    case TokenKind::Word: return RunKeyword(board, mode, token.value);
    case TokenKind::End:
    case TokenKind::Separator: break;
  }
  return 0;
}

}  // namespace gpbus
