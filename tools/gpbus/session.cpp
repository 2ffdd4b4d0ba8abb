// gpbus with no command: a session of commands, one a line, with the same
// words as the one-shot commands. On a terminal it prompts with the current
// board and device and goes on after a failing line; reading a pipe or a
// file it runs a script and stops at the first failing line, naming it.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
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
constexpr std::uint32_t kTerminalRead = 4096;  // bytes a terminal line's read takes at most
constexpr long kLongestSleep = 3600000;  // sleep MS: an hour at most
constexpr long kMostRepeats = 1000000;

// Splits a line into words: blanks between them, double quotes or
// apostrophes around a word with blanks (each kind of quote stands inside
// the other: "MTA DATA 'A' END", 'say "hi"'), \" a double quote inside
// double quotes (passed on as \x22), and a word that starts with # outside
// quotes begins a comment. Other backslashes are left for the command's
// own escapes.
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
    char quote = 0;  // the quote the word is inside, 0 outside
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
        quote = quote == 0 ? c : 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        word += "\\x22";
        ++i;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line.substr(i, 2);
        ++i;
      } else {
        word += c;
      }
    }
    if (quote != 0) {
      *error = quote == '"' ? "a quote is not closed (write \\\" for a quote inside a text)"
                            : "an apostrophe is not closed (a text in apostrophes ends with one)";
      return false;
    }
    words->push_back(word);
  }
  return true;
}

bool TakesAddressFirst(const Command& c) { return std::string(c.synopsis).rfind("ADDR", 0) == 0; }

// The bus trace printed as it grows: each cable's lines beyond those
// already printed, under its header when the trace has several cables.
class TraceFollower {
 public:
  // With print false the new lines are only counted as seen: a trace
  // turned on shows what comes after.
  void PrintNew(bool print = true) {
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
      seen_[section] = line_in_section;
      if (!print) continue;
      if (any_header && !header_printed) {
        std::printf("%s\n", header.c_str());
        header_printed = true;
      }
      std::printf("%s\n", line.c_str());
    }
  }

 private:
  std::vector<std::size_t> seen_;  // lines printed of each cable
};

// The device a terminal mode writes to, -1 outside it.
int g_terminal = -1;

std::string Prompt(const Session& session) {
  std::string prompt = "gpbus (board " + std::to_string(session.board);
  if (g_terminal >= 0) return prompt + ", terminal " + std::to_string(g_terminal) + ")> ";
  if (session.device >= 0) prompt += ", device " + std::to_string(session.device);
  return prompt + ")> ";
}

bool OnOff(const std::string& arg, bool* on) {
  if (arg != "on" && arg != "off") return false;
  *on = arg == "on";
  return true;
}

int Trace(Session& session, const Args& args) {
  bool on = false;
  if (!OnOff(args[0], &on)) return ArgumentError("expected: trace on|off");
  if (on && !session.simulated) return ArgumentError("no bus trace: the port driver is not a simulated bench");
  session.trace = on;
  std::printf("trace %s\n", on ? "on" : "off");
  return kExitOk;
}

int Hex(Session& session, const Args& args) {
  bool on = false;
  if (!OnOff(args[0], &on)) return ArgumentError("expected: hex on|off");
  session.hex = on;
  std::printf("hex %s\n", on ? "on" : "off");
  return kExitOk;
}

int Terminal(Session& session, const Args& args) {
  int address = session.device;
  std::string error;
  if (!args.empty() && !ParseAddress(args[0], &address, &error)) return ArgumentError(error);
  if (address < 0) return ArgumentError("expected: terminal ADDR (or a device first: device N)");
  g_terminal = address;
  std::printf("terminal %d: each line goes to the device, a line ending in ? is a query, an empty line reads; "
              ". or quit ends\n",
              address);
  return kExitOk;
}

// A line of terminal mode: written to the device with the output
// end-of-string; one ending in ? is a query, its answer printed as it came
// (without the end-of-string byte that ended it); an empty line reads what
// the device has waiting. "." or quit goes back to commands.
int TerminalLine(Session& session, const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text == "." || text == "quit") {
    g_terminal = -1;
    return kExitOk;
  }
  std::string bytes, error;
  if (!ParseText(text, &bytes, &error)) return ArgumentError(error);
  std::uint32_t status = 0;
  if (!text.empty()) {
    std::uint32_t stored = 0;
    status = ieee488_send(g_terminal, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &stored);
  }
  if (status == 0 && (text.empty() || text.back() == '?')) {
    const ReadResult r = ReadMessage(session, g_terminal, kTerminalRead);
    std::string answer = r.bytes;
    if (!answer.empty() && r.eos >= 0 && static_cast<unsigned char>(answer.back()) == r.eos) answer.pop_back();
    std::printf("%s%s\n", ShowBytes(answer).c_str(),
                r.bytes.size() == kTerminalRead && (r.status & GPBUS_STATUS_END) == 0 ? " (cut at the count: an empty line reads on)" : "");
    if (session.hex) std::fputs(HexLines(r.bytes).c_str(), stdout);
    status = r.status & ~GPBUS_STATUS_END;
  }
  if (status == 0) return kExitOk;
  return StatusResult(status);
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
    session.input_eos = kEosAsked;  // the new board's own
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

int Help(Session&, const Args& args) { return RunHelp(args); }

}  // namespace

int RunHelp(const Args& args) {
  if (args.empty()) {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(args[0]);
  for (const Command& c : SessionCommands()) {
    if (LowerCase(args[0]) == c.name) command = &c;
  }
  if (command == nullptr) return ArgumentError("no command '" + args[0] + "' (help lists them)");
  std::fputs(CommandHelp(*command).c_str(), stdout);
  return kExitOk;
}

namespace {

int Quit(Session&, const Args&) { return kQuit; }

int RunWords(Session& session, Args words);

int SleepCommand(Session&, const Args& args) {
  long ms = 0;
  if (!ParseNumber(args[0], 0, kLongestSleep, &ms)) {
    return ArgumentError("bad time '" + args[0] + "': milliseconds 0 to " + std::to_string(kLongestSleep));
  }
  if (!SleepUnlessCancelled(static_cast<std::uint32_t>(ms))) {
    PrintError("cancelled: sleep ended by Ctrl-C");
    return kExitStatus;
  }
  return kExitOk;
}

// repeat N COMMAND...: the command N times, stopping at the first that fails.
int Repeat(Session& session, const Args& args) {
  long n = 0;
  if (!ParseNumber(args[0], 0, kMostRepeats, &n)) {
    return ArgumentError("bad count '" + args[0] + "': 0 to " + std::to_string(kMostRepeats));
  }
  const Args words(args.begin() + 1, args.end());
  if (words[0] == "repeat") return ArgumentError("repeat inside repeat: give one repeat a larger count");
  for (long i = 0; i < n; ++i) {
    if (Cancelled()) return kExitStatus;
    const int result = RunWords(session, words);
    if (result != kExitOk) return result;
  }
  return kExitOk;
}

constexpr Command kCommands[] = {
    {"board", "[N]", "makes board N (0 to 3) the current board; alone, prints it", 0, 1, Board},
    {"device", "[ADDR|none]", "the device of the commands whose ADDR is left out; alone, prints it", 0, 1, Device},
    {"terminal", "[ADDR]", "terminal mode: each line is written to the device, one ending in ? is a query", 0, 1,
     Terminal},
    {"trace", "on|off", "prints the bus trace after each line, or stops", 1, 1, Trace},
    {"hex", "on|off", "shows each answer also in hexadecimal, or stops", 1, 1, Hex},
    {"help", "[COMMAND]", "lists the commands, or tells what COMMAND does", 0, 1, Help},
    {"sleep", "MS", "waits MS milliseconds (Ctrl-C ends the wait)", 1, 1, SleepCommand},
    {"repeat", "N COMMAND...", "runs COMMAND N times, stopping at the first that fails", 2, 64, Repeat},
    {"quit", "", "ends the session (so does exit, or the end of the input)", 0, 0, Quit},
    {"exit", "", "ends the session", 0, 0, Quit},
};

const Command* FindSessionCommand(const std::string& name) {
  const std::string lower = LowerCase(name);
  for (const Command& c : kCommands) {
    if (lower == c.name) return &c;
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
  // A lone number where a text is wanted is an address with its text
  // missing ("query 5"), not a text of digits for the current device.
  if (session.device >= 0 && TakesAddressFirst(*command)) {
    const int n = static_cast<int>(args.size());
    long number = 0;
    const bool first_is_number = n > 0 && ParseNumber(args[0], -0x7FFFFFFF, 0x7FFFFFFF, &number);
    const bool text_next = std::string(command->synopsis).find("ADDR TEXT") == 0 ||
                           std::string(command->synopsis).find("ADDR FILE") == 0;
    if (first_is_number && n < command->min_args && text_next) {
      return ArgumentError(ExpectedUsage(*command) + ": '" + args[0] + "' is an address, and " +
                           (std::string(command->synopsis).find("TEXT") != std::string::npos ? "TEXT" : "FILE") +
                           " is missing");
    }
    if (n < command->min_args || (!first_is_number && n < command->max_args)) {
      args.insert(args.begin(), std::to_string(session.device));
    }
  }
  const int n = static_cast<int>(args.size());
  if (n > command->max_args) return ArgumentError(TooManyWords(*command, args));
  if (n < command->min_args) return ArgumentError(ExpectedUsage(*command));
  return command->run(session, args);
}

}  // namespace

std::span<const Command> SessionCommands() { return kCommands; }

namespace {
TraceFollower g_run_trace;  // a one-shot run's trace
}  // namespace

void MarkBusTrace() { g_run_trace.PrintNew(false); }
void PrintBusTraceSinceMark() { g_run_trace.PrintNew(true); }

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

namespace {

Session* g_session = nullptr;  // the session Tab completes for

void AddAll(std::vector<std::string>* words, std::initializer_list<const char*> list) {
  for (const char* w : list) words->push_back(w);
}

// Tab: a command first; then what the command takes next: its words
// (on, off, in, out, none), or the addresses that answered the last scan
// (every primary address before one), the current device first.
std::vector<std::string> CompleteWord(const std::string& before) {
  Args words;
  std::string error;
  std::vector<std::string> out;
  if (!SplitLine(before, &words, &error)) return out;
  if (words.empty()) {
    for (const Command* c : AllCommands()) out.push_back(c->name);
    for (const Command& c : kCommands) out.push_back(c.name);
    return out;
  }
  const Command* command = FindSessionCommand(words[0]);
  if (command == nullptr) return out;
  const std::string synopsis = command->synopsis;
  const std::size_t position = words.size() - 1;  // of the word being completed, after the command
  if (synopsis.find("on|off") != std::string::npos && position == 0) AddAll(&out, {"on", "off"});
  if (synopsis.find("in|out") == 0 && position == 0) AddAll(&out, {"in", "out"});
  if (synopsis.find("none") != std::string::npos && position == 0) out.push_back("none");
  if (std::string(command->name) == "help") {
    for (const Command* c : AllCommands()) out.push_back(c->name);
  }
  if (synopsis.find("ADDR") != std::string::npos && g_session != nullptr) {
    if (g_session->device >= 0) out.push_back(std::to_string(g_session->device));
    if (!g_session->found.empty()) {
      for (const int a : g_session->found) out.push_back(std::to_string(a));
    } else {
      for (int a = 0; a <= 30; ++a) out.push_back(std::to_string(a));
    }
  }
  return out;
}

}  // namespace

int RunSession(Session& session, const SessionOptions& options) {
  const bool prompting = options.force_prompt || InputIsTerminal();
  g_session = &session;
  StartLineEditing(CompleteWord);
  // At a terminal's prompt Ctrl-C cancels; the time-out a cancel shortens
  // is known beforehand, to be set back after it. Elsewhere (a script, -i
  // on a pipe) it ends the run.
  SetInterruptCancels(prompting && InputIsTerminal());
  if (prompting && KnownTimeout(session.board) < 0) ieee488_feature(GPBUS_FEATURE_TIMEOUT);
  TraceFollower trace;
  std::string line;
  int line_number = 0;
  int first_failure = kExitOk;
  bool quit = false;
  if (session.trace && !session.simulated) PrintError("no bus trace: the port driver is not a simulated bench");
  for (;;) {
    SetPhase(prompting ? Phase::kPrompt : Phase::kCommand);
    const LineRead read = ReadLine(prompting ? Prompt(session) : "", &line, prompting ? PromptInterruptFd() : -1);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kInterrupted) {
      std::printf("\n");  // the line typed is dropped; a new prompt
      continue;
    }
    SetPhase(Phase::kCommand);
    ++line_number;
    if (!prompting) SetErrorPlace("line " + std::to_string(line_number) + ": ");
    Args words;
    std::string error;
    int result = kExitOk;
    if (g_terminal >= 0) {
      result = TerminalLine(session, line);
    } else if (!SplitLine(line, &words, &error)) {
      result = ArgumentError(error);
    } else if (!words.empty()) {
      result = RunWords(session, words);
    }
    EndCancel();  // the time-out as it was before a Ctrl-C
    if (prompting && KnownTimeout(session.board) < 0) ieee488_feature(GPBUS_FEATURE_TIMEOUT);
    std::fflush(stdout);
    if (session.simulated) trace.PrintNew(session.trace);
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
  SetPhase(Phase::kOther);
  SetErrorPlace("");
  if (prompting && !quit) std::printf("\n");  // the shell's prompt then starts a line of its own
  return prompting ? kExitOk : first_failure;
}

}  // namespace gpbus::tool
