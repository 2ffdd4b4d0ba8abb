#include "ops/transmit_lexer.h"

namespace gpbus {
namespace {

constexpr u32 kClassCount = 4;

// Next state by state * 4 + class; 0 is no transition (nothing leads back
// to the start state), so the token ends before that character.
//   0 start, 1 separators, 2 in string, 3 quote in string, 4-6 one to three
//   digits, 7 too many digits, 8 word
constexpr u32 kTransitions[9 * kClassCount] = {
    //  sep quote digit other
    1, 2, 4, 8,  // 0 start
    1, 0, 0, 0,  // 1 separators
    2, 3, 2, 2,  // 2 in string
    0, 2, 0, 0,  // 3 quote in string
    0, 0, 5, 0,  // 4 one digit
    0, 0, 6, 0,  // 5 two digits
    0, 0, 7, 0,  // 6 three digits
    0, 0, 7, 0,  // 7 too many digits
    0, 0, 0, 8,  // 8 word
};

// The token's kind when it ends in each state.
constexpr u8 kStateKind[9] = {0, 5, 3, 4, 1, 1, 1, 3, 2};

struct KeywordEntry {
  const char* text;
  u32 length;
};

constexpr KeywordEntry kKeywords[kKeywordCount] = {
    {"LISTEN", 6}, {"TALK", 4}, {"UNL", 3}, {"UNT", 3}, {"END", 3}, {"IFC", 3}, {"GET", 3},
    {"DATA", 4},   {"DCL", 3},  {"GTL", 3}, {"PPC", 3}, {"PPD", 3}, {"PPE", 3}, {"PPU", 3},
    {"REN", 3},    {"SDC", 3},  {"SPD", 3}, {"SPE", 3}, {"TCT", 3}, {"MLA", 3}, {"MTA", 3},
    {"CMD", 3},    {"LLO", 3},  {"EOI", 3}, {"SEC", 3},
};

constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

}  // namespace

CharClass ClassifyChar(char c) {
  // Compared as a signed character: every byte from 0x80 up is Other.
  const signed char s = static_cast<signed char>(c);
  if (s == 0x20 || s == 0x2C) return CharClass::Separator;
  if (s == 0x27) return CharClass::Quote;
  if (s >= 0x30 && s <= 0x39) return CharClass::Digit;
  return CharClass::Other;
}

TokenKind NextToken(TransmitCursor& cursor, Token& token) {
  token.start = cursor.next;
  token.length = 0;
  if (cursor.count == 0 || *cursor.next == '\0') {
    token.kind = TokenKind::End;
    return token.kind;
  }
  u32 state = 0;
  u32 n = 0;
  while (cursor.count != 0 && *cursor.next != '\0') {
    const u32 next = kTransitions[state * kClassCount + static_cast<u32>(ClassifyChar(*cursor.next))];
    if (next == 0) break;
    ++cursor.next;
    --cursor.count;
    ++n;
    state = next;
  }
  token.length = n;
  token.kind = static_cast<TokenKind>(kStateKind[state]);
  if (token.kind == TokenKind::Number) {
    u8 value = 0;
    for (u32 i = 0; i < n; ++i) value = static_cast<u8>(value * 10 + (token.start[i] - '0'));
    token.value = value;
  } else if (token.kind == TokenKind::Word) {
    token.value = LookupKeyword(token.start, n);
  }
  return token.kind;
}

u8 LookupKeyword(const char* start, u32 length) {
  for (u32 k = 0; k < kKeywordCount; ++k) {
    const KeywordEntry& entry = kKeywords[k];
    if (entry.length != length) continue;
    u32 i = 0;
    while (i < length && UpperAscii(start[i]) == entry.text[i]) ++i;
    if (i == length) return static_cast<u8>(k + 1);
  }
  return kNoKeyword;
}

}  // namespace gpbus
