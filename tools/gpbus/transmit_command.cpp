// gpbus transmit TEXT: runs a command text on the current board. When the
// status says a word was wrong, the text is read again here, by the
// language's rules, to name the word and its column: the library reports
// only the status bits.
#include <cstdint>
#include <string>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr const char* kKeywords[] = {"LISTEN", "TALK", "UNL", "UNT", "END", "IFC", "GET", "DATA", "DCL",
                                     "GTL",    "PPC",  "PPD", "PPE", "PPU", "REN", "SDC", "SPD",  "SPE",
                                     "TCT",    "MLA",  "MTA", "CMD", "LLO", "EOI", "SEC"};
constexpr std::size_t kLongestNumber = 3;  // digits

bool Separator(char c) { return c == ' ' || c == ','; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool IsKeyword(const std::string& word) {
  std::string upper = word;
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  for (const char* k : kKeywords) {
    if (upper == k) return true;
  }
  return false;
}

// The first bad token and the first word that is no keyword, each with its
// column (from 1): "'0007' at column 5 has more than three digits".
std::string ExplainWords(const std::string& text, std::uint32_t status) {
  std::string bad, unknown;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\0') {
    const std::size_t start = i;
    const char c = text[i];
    if (Separator(c)) {
      ++i;
      continue;
    }
    const std::string column = " at column " + std::to_string(start + 1);
    if (c == '\'') {
      // A string ends at a quote not followed by another; '' is one quote.
      ++i;
      bool closed = false;
      while (i < text.size() && text[i] != '\0') {
        if (text[i++] != '\'') continue;
        if (i < text.size() && text[i] == '\'') {
          ++i;
          continue;
        }
        closed = true;
        break;
      }
      if (!closed && bad.empty()) bad = "the string" + column + " has no closing quote";
    } else if (Digit(c)) {
      while (i < text.size() && Digit(text[i])) ++i;
      if (i - start > kLongestNumber && bad.empty()) {
        bad = "'" + text.substr(start, i - start) + "'" + column + " has more than three digits";
      }
    } else {
      while (i < text.size() && text[i] != '\0' && !Separator(text[i]) && text[i] != '\'' && !Digit(text[i])) ++i;
      const std::string word = text.substr(start, i - start);
      if (!IsKeyword(word) && unknown.empty()) unknown = "'" + ShowBytes(word) + "'" + column + " is no keyword";
    }
  }
  std::string why;
  if ((status & GPBUS_STATUS_BAD_TOKEN) != 0 && !bad.empty()) why = bad;
  if ((status & GPBUS_STATUS_NO_KEYWORD) != 0 && !unknown.empty()) why += (why.empty() ? "" : "; ") + unknown;
  if ((status & GPBUS_STATUS_MODE_ERROR) != 0) {
    why += std::string(why.empty() ? "" : "; ") +
           "a string or END in the wrong mode (strings and END are data: DATA first; after LISTEN, TALK and SEC "
           "numbers only)";
  }
  return why;
}

int Transmit(Session&, const Args& args) {
  const std::string& text = args[0];
  std::uint32_t status = 0;
  ieee488_transmit(text.c_str(), static_cast<std::uint32_t>(text.size()), &status);
  const std::uint32_t words = GPBUS_STATUS_BAD_TOKEN | GPBUS_STATUS_NO_KEYWORD | GPBUS_STATUS_MODE_ERROR;
  const int result = StatusResult(status);
  if ((status & words) != 0) {
    const std::string why = ExplainWords(text, status);
    if (!why.empty()) PrintError("transmit: " + why);
  }
  return result;
}

constexpr Command kCommands[] = {
    {"transmit", "TEXT", "runs a command text, e.g. transmit \"MTA LISTEN 5 DATA '*IDN?' END\"", 1, 1,
     Transmit},
};

}  // namespace

std::span<const Command> TransmitCommands() { return kCommands; }

}  // namespace gpbus::tool
