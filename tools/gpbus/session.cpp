// gpbus with no command: a session of commands, one a line, with the same
// words as the one-shot commands. On a terminal it prompts with the current
// board and device and goes on after a failing line; reading a pipe or a
// file it runs a script and stops at the first failing line, naming it.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_link.h"
#include "gpbuslib.h"
#include "line_input.h"
#include "portd/control.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr int kQuit = -1;  // a session command's result that ends the session

// Splits a line into words: blanks between them, double quotes around a word
// with blanks, \" a quote inside them (passed on as \x22), and a word that
// starts with # outside quotes begins a comment. Other backslashes are left
// for the command's own escapes.
bool SplitLine(const std::string& line, Args* words, std::string* error) {
  words->clear();
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string word;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
        word += "\\x22";
        ++i;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line.substr(i, 2);
        ++i;
      } else {
        word += c;
      }
    }
    if (quoted) {
      *error = "a quote is not closed (write \\\" for a quote inside a text)";
      return false;
    }
    words->push_back(word);
  }
  return true;
}

bool TakesAddressFirst(const Command& c) {
  const std::string synopsis = c.synopsis;
  return synopsis == "ADDR" || synopsis.rfind("ADDR ", 0) == 0;
}

// The bus trace printed as it grows: each cable's lines beyond those
// already printed, under its header when the trace has several cables.
class TraceFollower {
 public:
  void PrintNew() {
    std::string text;
    if (!ReadBenchText(gpbus::sim::kSimReadTrace, &text)) return;
    std::vector<std::size_t> seen_now;
    std::string header;
    std::size_t section = 0, line_in_section = 0;
    bool header_printed = false;
    bool any_header = false;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("# cable ", 0) == 0) {
        if (any_header) ++section;
        any_header = true;
        header = line;
        header_printed = false;
        line_in_section = 0;
        continue;
      }
      if (seen_.size() <= section) seen_.resize(section + 1, 0);
      if (++line_in_section <= seen_[section]) continue;
      if (any_header && !header_printed) {
        std::printf("%s\n", header.c_str());
        header_printed = true;
      }
      std::printf("%s\n", line.c_str());
      seen_[section] = line_in_section;
    }
  }

 private:
  std::vector<std::size_t> seen_;  // lines printed of each cable
};

std::string Prompt(const Session& session) {
  std::string prompt = "gpbus (board " + std::to_string(session.board);
  if (session.device >= 0) prompt += ", device " + std::to_string(session.device);
  return prompt + ")> ";
}

int Board(Session& session, const Args& args) {
  if (!args.empty()) {
    long board = 0;
    if (!ParseNumber(args[0], 0, 3, &board)) return ArgumentError("bad board '" + args[0] + "': boards are 0 to 3");
    if (!SelectBoard(static_cast<int>(board))) {
      SelectBoard(session.board);
      return NoBoardError(static_cast<int>(board));
    }
    session.board = static_cast<int>(board);
  }
  std::printf("board %d\n", session.board);
  return kExitOk;
}

int Device(Session& session, const Args& args) {
  if (!args.empty() && args[0] == "none") {
    session.device = -1;
  } else if (!args.empty()) {
    int address = 0;
    std::string error;
    if (!ParseAddress(args[0], &address, &error)) return ArgumentError(error);
    session.device = address;
  }
  if (session.device < 0) {
    std::printf("no device\n");
  } else {
    std::printf("device %d\n", session.device);
  }
  return kExitOk;
}

int Help(Session&, const Args& args) {
  if (args.empty()) {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(args[0]);
  for (const Command& c : SessionCommands()) {
    if (args[0] == c.name) command = &c;
  }
  if (command == nullptr) return ArgumentError("no command '" + args[0] + "' (help lists them)");
  std::fputs(CommandHelp(*command).c_str(), stdout);
  return kExitOk;
}

int Quit(Session&, const Args&) { return kQuit; }

constexpr Command kCommands[] = {
    {"board", "[N]", "makes board N (0 to 3) the current board; alone, prints it", 0, 1, Board},
    {"device", "[ADDR|none]", "the device of the commands whose ADDR is left out; alone, prints it", 0, 1, Device},
    {"help", "[COMMAND]", "lists the commands, or tells what COMMAND does", 0, 1, Help},
    {"quit", "", "ends the session (so does exit, or the end of the input)", 0, 0, Quit},
    {"exit", "", "ends the session", 0, 0, Quit},
};

const Command* FindSessionCommand(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return FindCommand(name);
}

// Runs one line's words; returns the exit status (kQuit to end).
int RunWords(Session& session, Args words) {
  const Command* command = FindSessionCommand(words[0]);
  if (command == nullptr) return ArgumentError("unknown command '" + words[0] + "' (help lists the commands)");
  Args args(words.begin() + 1, words.end());
  // With a current device, ADDR is left out when an argument is missing, or
  // when the first is no number and one more still fits ("query "*IDN?" 64").
  if (session.device >= 0 && TakesAddressFirst(*command)) {
    const int n = static_cast<int>(args.size());
    long number = 0;
    const bool first_is_number = n > 0 && ParseNumber(args[0], -0x7FFFFFFF, 0x7FFFFFFF, &number);
    if (n < command->min_args || (!first_is_number && n < command->max_args)) {
      args.insert(args.begin(), std::to_string(session.device));
    }
  }
  const int n = static_cast<int>(args.size());
  if (n < command->min_args || n > command->max_args) {
    const std::string synopsis = command->synopsis;
    return ArgumentError(std::string("expected: ") + command->name + (synopsis.empty() ? "" : " ") + synopsis);
  }
  return command->run(session, args);
}

}  // namespace

std::span<const Command> SessionCommands() { return kCommands; }

bool SelectBoard(int board) {
  ieee488_boardselect(board);
  if (ieee488_feature(GPBUS_FEATURE_BOARD) != board) return false;
  return ieee488_feature(GPBUS_FEATURE_PORT) != 0 || ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD) >= 0;
}

int NoBoardError(int board) {
  PrintError("no board " + std::to_string(board) +
             ": the port driver lists none there and ZAN488.INI configures none");
  return kExitNoBoard;
}

int RunSession(Session& session, const SessionOptions& options) {
  const bool prompting = options.force_prompt || InputIsTerminal();
  TraceFollower trace;
  std::string line;
  int line_number = 0;
  int first_failure = kExitOk;
  bool quit = false;
  if (session.trace && !session.simulated) PrintError("no bus trace: the port driver is not a simulated bench");
  while (ReadLine(prompting ? Prompt(session) : "", &line)) {
    ++line_number;
    if (!prompting) SetErrorPlace("line " + std::to_string(line_number) + ": ");
    Args words;
    std::string error;
    int result = kExitOk;
    if (!SplitLine(line, &words, &error)) {
      result = ArgumentError(error);
    } else if (!words.empty()) {
      result = RunWords(session, words);
    }
    std::fflush(stdout);
    if (session.trace && session.simulated) trace.PrintNew();
    if (result == kQuit) {
      quit = true;
      break;
    }
    if (result == kExitOk) continue;
    if (first_failure == kExitOk) first_failure = result;
    if (!prompting && !options.keep_going) {
      SetErrorPlace("");
      PrintError("stopped at line " + std::to_string(line_number) + ": " + line);
      return result;
    }
  }
  SetErrorPlace("");
  if (prompting && !quit) std::printf("\n");  // the shell's prompt then starts a line of its own
  return prompting ? kExitOk : first_failure;
}

}  // namespace gpbus::tool
