// Fuzzes the transmit lexer and ieee488_transmit on an in-process simulated
// board. The text lies at the very end of its own allocation, so a read
// past the given length (or past the NUL that ends a longer length) is
// caught by AddressSanitizer; the lexer's tokens are checked against the
// text; time on the bench is virtual, so a run never waits for real.
//
// Input: one byte chooses the length given (the text's size, fewer, or more
// with a NUL at the end), the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chip/controller_registers.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "ops/transmit_lexer.h"
#include "board/bench.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

// The bits a transmit run can give.
constexpr std::uint32_t kTransmitBits = GPBUS_STATUS_BAD_TOKEN | GPBUS_STATUS_NOT_ADDRESSED |
                                        GPBUS_STATUS_MODE_ERROR | GPBUS_STATUS_TIMEOUT |
                                        GPBUS_STATUS_NO_KEYWORD;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads every token; each lies inside the readable text, every one but End
// moves on, numbers and words carry their value.
void Lex(const char* text, u32 length, std::size_t readable) {
  TransmitCursor cursor{text, length};
  Token token{};
  for (std::size_t n = 0;; ++n) {
    Check(n <= readable);
    const TokenKind kind = NextToken(cursor, token);
    if (kind == TokenKind::End) {
      Check(token.length == 0);
      return;
    }
    Check(token.length > 0 && token.start >= text && token.start + token.length <= text + readable);
    Check(cursor.next == token.start + token.length);
    if (kind == TokenKind::Number) {
      u32 value = 0;
      for (u32 i = 0; i < token.length; ++i) value = value * 10 + static_cast<u32>(token.start[i] - '0');
      Check(token.length <= 3 && token.value == (value & 0xFF));
    } else if (kind == TokenKind::Word) {
      Check(token.value <= kKeywordCount);
    } else if (kind == TokenKind::String) {
      Check(token.length >= 2 && token.start[0] == '\'' && token.start[token.length - 1] == '\'');
    }
  }
}

test::InProcessBench* Bench() {
  static test::InProcessBench* bench = [] {
    auto* b = new test::InProcessBench(sim::DefaultBench(), 20);  // a request costs 20 us
    EnsureOpen();
    ieee488_initialize(21, 0);
    return b;
  }();
  return bench;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t how = data[0];
  const std::size_t text_size = size - 1;
  // The length given: the text's size, a shorter one, or more than the text
  // (then a NUL ends it, as the caller's contract asks).
  u32 length = static_cast<u32>(text_size);
  bool nul_needed = false;
  switch (how & 0x3) {
    case 1: length = text_size == 0 ? 0 : static_cast<u32>(how >> 2) % static_cast<u32>(text_size); break;
    case 2: length = 0xFFFFFFFF; nul_needed = true; break;
    case 3: length = static_cast<u32>(text_size) + 1 + (how >> 2); nul_needed = true; break;
    default: break;
  }
  const std::size_t readable = text_size + (nul_needed ? 1 : 0);
  std::unique_ptr<char[]> text(new char[readable == 0 ? 1 : readable]);
  if (text_size != 0) std::memcpy(text.get(), data + 1, text_size);
  if (nul_needed) text[text_size] = '\0';

  Lex(text.get(), length, readable);

  Bench();
  g_boards[0].timeout_ms = 2;  // a wait that fails costs 2 ms of bench time
  std::uint32_t status = 0xDEAD;
  const std::uint32_t result = ieee488_transmit(text.get(), length, &status);
  Check(result == status && (result & ~kTransmitBits) == 0);
  Check((ieee488_inp(chip::A_ADSR) & chip::R_ADSR_NATN_MASK) != 0);  // ATN released
  return 0;
}
