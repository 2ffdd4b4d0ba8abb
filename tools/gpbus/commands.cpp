// The command table: every group of the tool's commands, in the order the
// usage lists them. A new group adds one line here.
#include <sstream>

#include "tool.h"

namespace gpbus::tool {

#if defined(GPBUS_VERSION)
const char* const kVersion = GPBUS_VERSION;
#else
const char* const kVersion = "unknown";
#endif

namespace {

using Group = std::span<const Command> (*)();

constexpr Group kGroups[] = {
    TransmitCommands,
    MessageCommands,
    DeviceCommands,
    SettingsCommands,
    BusControlCommands,
    BlockCommands,
};

constexpr const char* kOptions =
    "options (before or after the command):\n"
    "  --board N      runs the command on board N (0 to 3)\n"
    "  --timeout MS   the time-out of every wait, in milliseconds, or none (the longest)\n"
    "  --trace        prints the simulated bench's bus trace (in a session, after each line)\n"
    "  --report       prints what the simulated bench's boards and instruments hold\n"
    "  --bench FILE   runs on a simulated bench described by FILE (docs/bench-files.md)\n"
    "  --vcd FILE     writes the simulated bus's lines to FILE as a Value Change Dump\n"
    "  --calls        prints every library call: arguments, result, status bits, count, time, thread\n"
    "  -q, --quiet    prints the answer alone: a read's bytes without the end-of-string, no status line\n"
    "  -i             a session with a prompt, even when standard input is no terminal\n"
    "  --keep-going   a script runs on past a failing line (it stops at the first, with its number)\n"
    "  --help         prints this text; --version the version\n"
    "exit status: 0 when the status word was 0 (END alone, for a read), 1 when not (scan and probe finding\n"
    "none too), 2 for a bad command line or bench file, 3 when no port driver answers and no simulated\n"
    "bench starts, 4 for a board the library does not know; a session at a prompt (-i) ends with 0,\n"
    "a script with its first failing line's; 130 after Ctrl-C outside a session's prompt\n";

constexpr const char* kSessionHead =
    "in a session (gpbus with no command, or gpbus -i; a script when standard input is a\n"
    "pipe or a file: gpbus < session.txt, or gpbus session.txt), each line is a command above,\n"
    "TEXT in double quotes or apostrophes when it has blanks (\\\" for a double quote in double\n"
    "quotes), # a comment; Ctrl-C cancels the wait in progress; and also:\n";

std::string SynopsisLine(const Command& c) {
  std::string head = std::string("  ") + c.name + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis;
  if (head.size() < 24) head.resize(24, ' ');
  return head + " " + c.help + "\n";
}

}  // namespace

std::vector<const Command*> AllCommands() {
  std::vector<const Command*> all;
  for (const Group group : kGroups) {
    for (const Command& c : group()) all.push_back(&c);
  }
  return all;
}

std::string LowerCase(const std::string& word) {
  std::string lower = word;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
  return lower;
}

const Command* FindCommand(const std::string& name) {
  const std::string lower = LowerCase(name);
  for (const Command* c : AllCommands()) {
    if (lower == c->name) return c;
  }
  return nullptr;
}

bool CheckArguments(const Command& command, const Args& args, std::string* error) {
  // The synopsis's words, ADDR... repeating its last.
  std::istringstream words(command.synopsis);
  std::vector<std::string> kinds;
  for (std::string w; words >> w;) kinds.push_back(w);
  const std::string first = kinds.empty() ? "" : kinds[0];
  // After a leading [ the synopsis's words are optional: the n-th argument
  // is checked against the n-th word, and a word of options is left to the command.
  std::size_t k = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string kind = k < kinds.size() ? kinds[k] : (kinds.empty() ? "" : kinds.back());
    if (k < kinds.size()) ++k;
    std::string bare;
    for (const char c : kind) {
      if (c != '[' && c != ']') bare += c;
    }
    const bool repeats = bare.size() > 3 && bare.compare(bare.size() - 3, 3, "...") == 0;
    if (repeats) bare.resize(bare.size() - 3);
    if (bare == "ADDR" || bare == "ADDR|none") {
      int address = 0;
      if (bare == "ADDR|none" && args[i] == "none") continue;
      if (!ParseAddress(args[i], &address, error)) return false;
    } else if (bare == "TEXT" || bare == "HEADER") {
      std::string bytes;
      if (!ParseText(args[i], &bytes, error)) return false;
    } else if (bare == "MAX") {
      long n = 0;
      if (!ParseNumber(args[i], 0, 1L << 20, &n)) {
        *error = "bad count '" + args[i] + "': 0 to " + std::to_string(1L << 20);
        return false;
      }
    } else if (bare == "MS|none") {
      if (!ParseTimeout(args[i], nullptr, error)) return false;
    }
  }
  return true;
}

std::string TooManyWords(const Command& command, const Args& args) {
  const std::string synopsis = command.synopsis;
  std::string text = ExpectedUsage(command);
  const std::size_t at = synopsis.find("TEXT");
  if (at == std::string::npos) return text;
  // The words from TEXT's place on are the text the user meant.
  std::size_t place = 0;
  for (std::size_t i = 0; i < at; ++i) place += synopsis[i] == ' ' ? 1 : 0;
  if (place >= args.size()) return text;
  std::string shown = command.name;
  for (std::size_t i = 0; i < place; ++i) shown += " " + args[i];
  std::string joined;
  for (std::size_t i = place; i < args.size(); ++i) joined += (joined.empty() ? "" : " ") + args[i];
  return text + " (a text with blanks goes in quotes: " + shown + " \"" + joined + "\")";
}

std::string UsageText() {
  std::string text =
      "usage: gpbus [OPTIONS] COMMAND [ARGUMENTS]\n       gpbus [OPTIONS] [-i]\n       gpbus [OPTIONS] SCRIPT-FILE\n"
      "commands:\n";
  for (const Command* c : AllCommands()) text += SynopsisLine(*c);
  text += kSessionHead;
  for (const Command& c : SessionCommands()) text += SynopsisLine(c);
  return text + kOptions;
}

std::string CommandHelp(const Command& c) {
  std::string text = std::string(c.name) + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis + "\n  " + c.help + "\n";
  const std::string synopsis = c.synopsis;
  if (synopsis.find("ADDR") != std::string::npos) {
    text += "  ADDR: a primary address 0 to 30, or primary*100+secondary (each 0 to 30), e.g. 305\n";
  }
  if (synopsis.rfind("ADDR", 0) == 0) text += "  in a session after device N, ADDR may be left out\n";
  if (synopsis.find("TEXT") != std::string::npos && std::string(c.name) != "transmit") {
    text += "  TEXT: the bytes, with the escapes \\n \\r \\t \\\\ and \\xHH\n";
  }
  return text;
}

}  // namespace gpbus::tool
