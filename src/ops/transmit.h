// Running a transmit command text on a board: the mode that says what a
// number or string means, and one token at a time on either back end.
#pragma once

#include "chip/bus_commands.h"
#include "ops/transmit_lexer.h"
#include "types.h"

namespace gpbus {

enum class TransmitMode : u8 { Command = 0, Listen = 1, Talk = 2, Data = 3, Secondary = 4 };

constexpr u8 kNoCommandByte = 0xFF;

// The byte of a transmit keyword that sends one command and nothing else on
// either back end; kNoCommandByte for every other keyword.
constexpr u8 KeywordCommandByte(u8 keyword) {
  switch (keyword) {
    case kKwUnt: return kCmdUntalk;
    case kKwGet: return kCmdTrigger;
    case kKwDcl: return kCmdDeviceClear;
    case kKwPpc: return kCmdPollConfigure;
    case kKwPpd: return kCmdPollDisableConfig;
    case kKwPpu: return kCmdPollUnconfigure;
    case kKwSdc: return kCmdSelectedClear;
    case kKwSpd: return kCmdPollDisable;
    case kKwSpe: return kCmdPollEnable;
    case kKwLlo: return kCmdLocalLockout;
    default: return kNoCommandByte;
  }
}

// The command byte of a number n in a mode other than Data: n itself, or
// the listen, talk or secondary address it stands for.
constexpr u8 NumberCommandByte(TransmitMode mode, u8 n) {
  switch (mode) {
    case TransmitMode::Listen: return ListenAddressByte(n);
    case TransmitMode::Talk: return TalkAddressByte(n);
    case TransmitMode::Secondary: return SecondaryAddressByte(n);
    default: return n;
  }
}

// The mode a token leaves the run in.
constexpr TransmitMode ModeAfter(TransmitMode mode, const Token& token) {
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

// Runs one token on board b, with b's lock held; mode is the mode after the
// token's own change. Its status bits go into the board's status word.
using TokenRunner = void (*)(u32 b, TransmitMode mode, const Token& token);
void NativeExecuteToken(u32 b, TransmitMode mode, const Token& token);
void ForeignExecuteToken(u32 b, TransmitMode mode, const Token& token);

// Runs the command text on board b token by token, from Command mode, until
// its end or a token that sets status bit 8.
void RunTransmitText(u32 b, const char* text, u32 length, TokenRunner run);

// The two back ends of ieee488_transmit on board b, its status word cleared:
// the text, then the end step that releases ATN. Both return the status word.
u32 NativeTransmit(u32 b, const char* text, u32 length);
u32 ForeignTransmit(u32 b, const char* text, u32 length);

// Calls send(byte) for each content byte of a String token (a doubled
// apostrophe stands for one) until send returns true.
template <typename Send>
void ForEachStringByte(const Token& token, Send send) {
  const char* p = token.start + 1;
  const char* const end = token.start + token.length - 1;
  while (p < end) {
    if (*p == '\'') ++p;  // the first of a pair: its partner is the byte
    if (send(static_cast<u8>(*p))) return;
    ++p;
  }
}

}  // namespace gpbus
