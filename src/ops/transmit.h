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

// Runs token on the current board, with the board lock held; its status
// bits go into the board's status word.
void ExecuteToken(TransmitMode mode, const Token& token);
// Runs token on foreign board; returns its status bits.
u32 ForeignExecuteToken(i16 board, TransmitMode mode, const Token& token);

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
