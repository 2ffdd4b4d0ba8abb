// The transmit lexer: texts and the tokens they give, with the text's end
// at its length or at a NUL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/transmit_lexer.h"

namespace gpbus {
namespace {

const char* KindName(TokenKind k) {
  switch (k) {
    case TokenKind::End: return "End";
    case TokenKind::Number: return "Number";
    case TokenKind::Word: return "Word";
    case TokenKind::Bad: return "Bad";
    case TokenKind::String: return "String";
    case TokenKind::Separator: return "Sep";
  }
  return "?";
}

// Every token as Kind:text, with =value for numbers and words, up to End.
std::string Lex(const std::string& text, u32 length) {
  TransmitCursor cursor{text.data(), length};
  std::string out;
  Token token{};
  for (int guard = 0; guard < 100; ++guard) {
    const TokenKind kind = NextToken(cursor, token);
    if (!out.empty()) out += ' ';
    out += KindName(kind);
    if (kind == TokenKind::End) {
      if (token.length != 0) out += "(length " + std::to_string(token.length) + ")";
      return out;
    }
    out += ':' + std::string(token.start, token.length);
    if (kind == TokenKind::Number || kind == TokenKind::Word) out += '=' + std::to_string(token.value);
  }
  return out + " ...";
}

std::string Lex(const std::string& text) { return Lex(text, static_cast<u32>(text.size())); }

struct LexCase {
  std::string text;
  std::string tokens;
};

TEST(TransmitLexer, TextsGiveTheirTokens) {
  const std::vector<LexCase> cases = {
      {"", "End"},
      {"LISTEN 5", "Word:LISTEN=1 Sep:  Number:5=5 End"},
      {"listen Listen lIsTeN", "Word:listen=1 Sep:  Word:Listen=1 Sep:  Word:lIsTeN=1 End"},
      {"LISTENER LIST", "Word:LISTENER=0 Sep:  Word:LIST=0 End"},
      {"TALK5", "Word:TALK=2 Number:5=5 End"},
      {"5TALK", "Number:5=5 Word:TALK=2 End"},
      {"007", "Number:007=7 End"},
      {"999", "Number:999=231 End"},
      {"300", "Number:300=44 End"},
      {"0007", "Bad:0007 End"},
      {"12345 6", "Bad:12345 Sep:  Number:6=6 End"},
      {"LISTEN\t5", "Word:LISTEN\t=0 Number:5=5 End"},
      {"-5", "Word:-=0 Number:5=5 End"},
      {"'it''s'", "String:'it''s' End"},
      {"''", "String:'' End"},
      {"'''", "Bad:''' End"},
      {"'AB", "Bad:'AB End"},
      {"'a, 1' 2", "String:'a, 1' Sep:  Number:2=2 End"},
      {"AB'XY'", "Word:AB=0 String:'XY' End"},
      {" , ,", "Sep: , , End"},
      {"UNL,UNT", "Word:UNL=3 Sep:, Word:UNT=4 End"},
      {"\xC4\xC5 5", "Word:\xC4\xC5=0 Sep:  Number:5=5 End"},
      {"mla mta cmd llo eoi sec", "Word:mla=20 Sep:  Word:mta=21 Sep:  Word:cmd=22 Sep:  Word:llo=23 Sep:  "
                                  "Word:eoi=24 Sep:  Word:sec=25 End"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(Lex(c.text), c.tokens) << "text: " << c.text;
}

TEST(TransmitLexer, TheTextEndsAtItsLengthOrAtANul) {
  struct Case {
    std::string text;
    u32 length;
    std::string tokens;
  };
  const std::vector<Case> cases = {
      {"LISTEN 5", 0, "End"},
      {std::string("\0LISTEN", 7), 7, "End"},
      {"LISTEN 5", 3, "Word:LIS=0 End"},
      {std::string("TA\0LK 5", 7), 7, "Word:TA=0 End"},
      {std::string("'AB\0CD'", 7), 7, "Bad:'AB End"},
      {"1234", 3, "Number:123=123 End"},
      {"'it''s'", 4, "String:'it' End"},
      {"'it''s'", 5, "Bad:'it'' End"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lex(c.text, c.length), c.tokens) << "length " << c.length;
}

TEST(TransmitLexer, EndLeavesTheCursorWhereItIs) {
  const char text[] = "5";
  TransmitCursor cursor{text, 1};
  Token token{};
  ASSERT_EQ(NextToken(cursor, token), TokenKind::Number);
  EXPECT_EQ(cursor.count, 0u);
  EXPECT_EQ(NextToken(cursor, token), TokenKind::End);
  EXPECT_EQ(token.length, 0u);
  EXPECT_EQ(token.start, text + 1);
  EXPECT_EQ(cursor.next, text + 1);
}

TEST(TransmitLexer, EveryKeywordInTableOrder) {
  const char* keywords[] = {"LISTEN", "TALK", "UNL", "UNT", "END", "IFC", "GET", "DATA", "DCL",
                            "GTL",    "PPC",  "PPD", "PPE", "PPU", "REN", "SDC", "SPD", "SPE",
                            "TCT",    "MLA",  "MTA", "CMD", "LLO", "EOI", "SEC"};
  for (u32 i = 0; i < 25; ++i) {
    const std::string k = keywords[i];
    EXPECT_EQ(LookupKeyword(k.data(), static_cast<u32>(k.size())), i + 1) << k;
  }
  EXPECT_EQ(LookupKeyword("LISTEN", 0), 0u);
}

TEST(TransmitLexer, ClassesOfBytes) {
  EXPECT_EQ(ClassifyChar(' '), CharClass::Separator);
  EXPECT_EQ(ClassifyChar(','), CharClass::Separator);
  EXPECT_EQ(ClassifyChar('\''), CharClass::Quote);
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(ClassifyChar(c), CharClass::Digit);
  for (int b : {0x09, 0x0A, 0x0D, 0x2F, 0x3A, 0x41, 0x7F, 0x80, 0xA0, 0xAC, 0xB0, 0xFF}) {
    EXPECT_EQ(ClassifyChar(static_cast<char>(b)), CharClass::Other) << b;
  }
}

}  // namespace
}  // namespace gpbus
