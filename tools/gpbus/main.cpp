// gpbus: runs GPBUSLIB operations from the command line, as any application
// of the library would, through its exported interface.
//
//   gpbus [OPTIONS] COMMAND [ARGUMENTS]
//   gpbus [OPTIONS] [-i]       (a session: a prompt, or a script on standard input)
//
// With no port driver answering (or with --bench) it serves a simulated
// bench itself: its own gpbus-portd on a private socket, stopped when the
// command ends. --trace prints that bench's bus trace, --report what its
// boards and instruments hold afterwards.
//
// Exit status: 0 when the status word is 0, 1 when it is not, 2 for a bad
// command line, 3 when the simulated bench cannot be started, 4 when
// --board names a board the library does not know.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpbuslib.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "tool.h"

namespace {

using namespace gpbus::tool;

struct Options {
  Session session;
  SessionOptions session_options;
  bool calls = false;
  bool board_given = false;
  std::string bench_file;
  Args words;  // the command and its arguments
};

// Options may come before or after the command; "--" ends them.
bool Parse(int argc, char** argv, Options* o, std::string* error) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      o->words.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--trace") {
      o->session.trace = true;
    } else if (a == "--report") {
      o->session.report = true;
    } else if (a == "--calls") {
      o->calls = true;
    } else if (a == "-i") {
      o->session_options.force_prompt = true;
    } else if (a == "--keep-going") {
      o->session_options.keep_going = true;
    } else if (a == "--bench" || a == "--board") {
      if (++i == argc) {
        *error = a + " needs " + (a == "--bench" ? "a file" : "a board number");
        return false;
      }
      if (a == "--bench") {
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
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  if (o->words.empty()) return true;  // a session
  if (o->session_options.force_prompt) {
    *error = "-i starts a session: it takes no command";
    return false;
  }
  const Command* command = FindCommand(o->words[0]);
  if (command == nullptr) {
    *error = "unknown command '" + o->words[0] + "'";
    for (const Command& c : SessionCommands()) {
      if (o->words[0] == c.name) *error += ": it belongs to a session (gpbus alone, or gpbus -i)";
    }
    return false;
  }
  const int n = static_cast<int>(o->words.size()) - 1;
  if (n < command->min_args || n > command->max_args) {
    *error = std::string("expected: ") + command->name + (command->synopsis[0] != '\0' ? " " : "") +
             command->synopsis;
    return false;
  }
  return true;
}

// A simulated bench served for this command only.
class PrivateBench {
 public:
  ~PrivateBench() { Stop(); }
  bool Start(const std::string& bench_file, std::string* error) {
    if (!gpbus::sim::MakePrivateSocket(&socket_, error)) return false;
    if (!gpbus::sim::StartDaemon(gpbus::sim::PortdProgram(), socket_, bench_file, &daemon_, error)) {
      gpbus::sim::RemovePrivateSocket(socket_);
      socket_.clear();
      return false;
    }
    setenv("GPBUS_PORTDEV", socket_.c_str(), 1);
    return true;
  }
  void Stop() {
    if (daemon_.pid > 0) gpbus::sim::StopDaemon(&daemon_);
    if (!socket_.empty()) gpbus::sim::RemovePrivateSocket(socket_);
    socket_.clear();
  }

 private:
  std::string socket_;
  gpbus::sim::Daemon daemon_;
};

// Prints a text the simulated bench serves, or says why there is none.
void PrintSimText(bool simulated, unsigned code, const char* what) {
  std::string text;
  if (!simulated || !gpbus::sim::ReadSimText(gpbus::sim::LibrarySocketPath(), code, &text)) {
    std::fprintf(stderr, "gpbus: no %s: the port driver is not a simulated bench\n", what);
    return;
  }
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!Parse(argc, argv, &options, &error)) return UsageError(error);
  Session& session = options.session;

  PrivateBench bench;
  if (!options.bench_file.empty() || !gpbus::sim::SocketAnswers(gpbus::sim::LibrarySocketPath())) {
    if (!bench.Start(options.bench_file, &error)) {
      // 127: the exec failed; the program was looked for beside gpbus first.
      if (gpbus::sim::PortdProgram() == "gpbus-portd" && error.find("(exit status 127)") != std::string::npos) {
        error = "gpbus-portd is neither beside gpbus nor along PATH";
      }
      if (options.bench_file.empty()) {
        PrintError("no port driver at " + gpbus::sim::LibrarySocketPath() + ", and no simulated bench: " + error);
      } else {
        PrintError("the simulated bench (" + options.bench_file + ") did not start: " + error);
      }
      return kExitBench;
    }
    std::fprintf(stderr, "gpbus: no port driver; running on the simulated bench (%s)\n",
                 options.bench_file.empty() ? "default bench" : options.bench_file.c_str());
    session.simulated = true;
  } else {
    // A driver answers: it is a simulated bench when it serves the bench's own requests.
    std::string probe;
    session.simulated =
        gpbus::sim::ReadSimText(gpbus::sim::LibrarySocketPath(), gpbus::sim::kSimReadReport, &probe);
  }

  SetBusTraceSource(session.simulated);
  PrintCalls(options.calls);
  if (options.board_given && !SelectBoard(session.board)) return NoBoardError(session.board);
  int result = kExitOk;
  if (options.words.empty()) {
    result = RunSession(session, options.session_options);
  } else {
    const Command* command = FindCommand(options.words[0]);
    const Args args(options.words.begin() + 1, options.words.end());
    result = command->run(session, args);
  }
  // A session printed its trace line by line.
  if (session.trace && !options.words.empty()) {
    PrintSimText(session.simulated, gpbus::sim::kSimReadTrace, "bus trace");
  }
  if (session.report) PrintSimText(session.simulated, gpbus::sim::kSimReadReport, "bench report");
  return result;
}
