// The transmit command language's lexer: a table-driven automaton over four
// character classes. The state a token ends in gives its kind; a word is
// looked up among 25 keywords and a number becomes one byte.
#pragma once

#include "types.h"

namespace gpbus {

enum class CharClass : u8 { Separator = 0, Quote = 1, Digit = 2, Other = 3 };

enum class TokenKind : u8 { End = 0, Number = 1, Word = 2, Bad = 3, String = 4, Separator = 5 };

// Keyword numbers: the position in the keyword table, counted from 1.
enum Keyword : u8 {
  kNoKeyword = 0,
  kKwListen, kKwTalk, kKwUnl, kKwUnt, kKwEnd, kKwIfc, kKwGet, kKwData, kKwDcl,
  kKwGtl, kKwPpc, kKwPpd, kKwPpe, kKwPpu, kKwRen, kKwSdc, kKwSpd, kKwSpe,
  kKwTct, kKwMla, kKwMta, kKwCmd, kKwLlo, kKwEoi, kKwSec,
};
constexpr u32 kKeywordCount = 25;

// The reading position of one transmit call. The text ends where count
// reaches 0 or at the first NUL, whichever comes first.
struct TransmitCursor {
  const char* next;
  u32 count;
};

struct Token {
  TokenKind kind;
  const char* start;  // inside the command text; the text is not copied
  u32 length;
  u8 value;           // Number: the byte; Word: the keyword number
};

CharClass ClassifyChar(char c);
// Reads one token, moves the cursor past it and returns its kind.
TokenKind NextToken(TransmitCursor& cursor, Token& token);
// Keyword number 1 to 25 of the word, in any mix of cases; 0 for no keyword.
u8 LookupKeyword(const char* start, u32 length);

}  // namespace gpbus
