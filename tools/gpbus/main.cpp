// gpbus: runs GPBUSLIB operations from the command line, as any application
// of the library would, through its exported interface.
//
//   gpbus [OPTIONS] COMMAND [ARGUMENTS]
//   gpbus [OPTIONS] [-i]       (a session: a prompt, or a script on standard input)
//   gpbus [OPTIONS] FILE       (the file's lines as a script)
//
// With no port driver answering (or with --bench) it serves a simulated
// bench itself on POSIX: its own gpbus-portd on a private socket, stopped
// when the command ends. On Windows it uses the driver at \\.\ZanPortDev.
// --trace prints the simulated bench's bus trace, --report what its boards
// and instruments hold afterwards, --vcd FILE writes its bus lines as a
// Value Change Dump.
//
// --timeout MS (or none) sets the board's time-out before the command runs.
//
// Exit status: 0 when the status word is 0, 1 when it is not, 2 for a bad
// command line or bench file, 3 when the simulated bench cannot be started, 4 when
// --board names a board the library does not know.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_link.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "tool.h"

namespace {

using namespace gpbus::tool;

// The library's time-out until one is set (and ZAN488.INI's TIMEOUT aside).
constexpr std::uint32_t kDefaultTimeoutMs = 10000;

struct Options {
  Session session;
  SessionOptions session_options;
  bool calls = false;
  bool board_given = false;
  std::string bench_file;
  std::string vcd_file;
  std::string timeout;  // --timeout MS or none, given before the command runs
  std::string script;   // gpbus FILE: the file's lines run as a script
  Args words;  // the command and its arguments
};

// A file that is no command's name is a script to run.
bool IsScriptFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Options may come before or after the command; "--" ends them.
// A wrong count of a command's arguments sets *usage_is_command: the error
// line then is the command's own usage.
bool Parse(int argc, char** argv, Options* o, std::string* error, bool* usage_is_command) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A negative number is an argument (a bad one, which its command names).
    const bool negative_number = a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9';
    if (options_done || a.empty() || a[0] != '-' || a == "-" || negative_number) {
      o->words.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--trace") {
      o->session.trace = true;
    } else if (a == "--report") {
      o->session.report = true;
    } else if (a == "--calls") {
      o->calls = true;
    } else if (a == "-q" || a == "--quiet") {
      o->session.quiet = true;
    } else if (a == "--version") {
      std::printf("gpbus %s\n", kVersion);
      std::exit(kExitOk);
    } else if (a == "-i") {
      o->session_options.force_prompt = true;
    } else if (a == "--keep-going") {
      o->session_options.keep_going = true;
    } else if (a == "--bench" || a == "--board" || a == "--vcd" || a == "--timeout") {
      if (++i == argc) {
        *error = a + " needs " +
                 (a == "--board" ? "a board number" : a == "--timeout" ? "milliseconds, or none" : "a file");
        return false;
      }
      if (a == "--timeout") {
        if (!ParseTimeout(argv[i], nullptr, error)) return false;
        o->timeout = argv[i];
      } else if (a == "--vcd") {
        o->vcd_file = argv[i];
      } else if (a == "--bench") {
        o->bench_file = argv[i];
      } else {
        long board = 0;
        if (!ParseNumber(argv[i], 0, 3, &board)) {
          *error = std::string("bad board '") + argv[i] + "': boards are 0 to 3";
          return false;
        }
        o->session.board = static_cast<int>(board);
        o->board_given = true;
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(UsageText().c_str(), stdout);
      std::exit(kExitOk);
    } else {
      *error = "unknown option '" + a + "' (gpbus --help lists the options)";
      return false;
    }
  }
  if (o->words.empty()) return true;  // a session
  if (o->session_options.force_prompt) {
    *error = "-i starts a session: it takes no command";
    return false;
  }
  if (LowerCase(o->words[0]) == "help") {
    if (o->words.size() > 2) {
      *error = "expected: help [COMMAND]";
      *usage_is_command = true;
      return false;
    }
    return true;
  }
  const Command* command = FindCommand(o->words[0]);
  // A file of commands: a script, as on standard input.
  if (command == nullptr && o->words.size() == 1 && IsScriptFile(o->words[0])) {
    o->script = o->words[0];
    o->words.clear();
    return true;
  }
  if (command == nullptr) {
    *error = "unknown command '" + o->words[0] + "'";
    bool session_only = false;
    for (const Command& c : SessionCommands()) session_only |= o->words[0] == c.name;
    *error += session_only ? ": it belongs to a session (gpbus alone, or gpbus -i)"
                           : " (gpbus --help lists the commands)";
    return false;
  }
  const int n = static_cast<int>(o->words.size()) - 1;
  const Args args(o->words.begin() + 1, o->words.end());
  if (n < command->min_args || n > command->max_args) {
    *error = n > command->max_args ? TooManyWords(*command, args) : ExpectedUsage(*command);
    *usage_is_command = true;
    return false;
  }
  // Bad arguments are found before a bench starts or a library call runs.
  if (!CheckArguments(*command, args, error)) {
    *usage_is_command = true;
    return false;
  }
  return true;
}

// The bench link for the one command: given up however main returns.
struct BenchLink {
  ~BenchLink() { DisconnectBench(); }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  bool usage_is_command = false;
  if (!Parse(argc, argv, &options, &error, &usage_is_command)) {
    return usage_is_command ? ArgumentError(error) : UsageError(error);
  }
  Session& session = options.session;
  SetQuiet(session.quiet);
  if (!options.words.empty() && LowerCase(options.words[0]) == "help") {
    return RunHelp(Args(options.words.begin() + 1, options.words.end()));
  }
  if (!options.script.empty() && std::freopen(options.script.c_str(), "r", stdin) == nullptr) {
    return ArgumentError("cannot read the script " + options.script);
  }

  // A bad bench file is the user's to mend: its file, line and problem.
  if (!options.bench_file.empty() && !CheckBenchFile(options.bench_file, &error)) return ArgumentError(error);

  std::FILE* capture = nullptr;
  if (!options.vcd_file.empty() && !OpenBusCapture(options.vcd_file, &capture, &error)) return ArgumentError(error);

  // The tool's own waits (the port driver's check, the bench's requests)
  // are bounded by the time-out too: a driver that does not answer ends
  // the run instead of holding it.
  std::uint32_t timeout_ms = kDefaultTimeoutMs;
  if (!options.timeout.empty()) ParseTimeout(options.timeout, &timeout_ms, &error);
  BoundBenchRequests(timeout_ms);

  // Before any other thread: the signals are taken by a thread of their own.
  StartSignalWatch();
  const BenchLink link;
  const int connected = ConnectBench(options.bench_file, session);
  if (connected != kExitOk) return connected;

  SetBusTraceSource(session.simulated);
  const bool one_shot = !options.words.empty();
  if (!one_shot) SetFreshBench(false);  // a session's bench is the session's, from its first line
  if (session.trace && one_shot && session.simulated) MarkBusTrace();
  if (capture != nullptr && session.simulated) MarkBenchTime();
  PrintCalls(options.calls);
  if (options.board_given && !SelectBoard(session.board)) return NoBoardError(session.board);
  if (!options.timeout.empty()) gpbus::tool::ieee488_settimeout(timeout_ms);
  if (session.report) NoteStartupAccesses();
  int result = kExitOk;
  if (!one_shot) {
    result = RunSession(session, options.session_options);
  } else {
    const Command* command = FindCommand(options.words[0]);
    const Args args(options.words.begin() + 1, options.words.end());
    SetPhase(Phase::kCommand);
    result = command->run(session, args);
    SetPhase(Phase::kOther);
  }
  // A session printed its trace line by line.
  if (session.trace && one_shot) {
    if (session.simulated) {
      PrintBusTraceSinceMark();
    } else {
      PrintError("no bus trace: the port driver is not a simulated bench");
    }
  }
  if (session.report) PrintReport(session.simulated);
  if (capture != nullptr && !WriteBusCapture(session, options.vcd_file, capture, &error)) {
    result = ArgumentError(error);
  }
  return result;
}
