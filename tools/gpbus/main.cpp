// gpbus: runs GPBUSLIB operations from the command line, as any application
// of the library would, through its exported interface.
//
//   gpbus [OPTIONS] COMMAND [ARGUMENTS]
//
// With no port driver answering (or with --bench) it serves a simulated
// bench itself on POSIX: its own gpbus-portd on a private socket, stopped
// when the command ends. On Windows it uses the driver at \\.\ZanPortDev.
// --trace prints the simulated bench's bus trace, --report what its boards
// and instruments hold afterwards.
//
// Exit status: 0 when the status word is 0, 1 when it is not, 2 for a bad
// command line, 3 when the simulated bench cannot be started, 4 when
// --board names a board the library does not know.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpbuslib.h"
#include "portd/control.h"
#include "bench_link.h"
#include "tool.h"

namespace {

using namespace gpbus::tool;

struct Options {
  Session session;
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
  if (o->words.empty()) {
    *error = "no command given";
    return false;
  }
  const Command* command = FindCommand(o->words[0]);
  if (command == nullptr) {
    *error = "unknown command '" + o->words[0] + "'";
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

// Prints a text the simulated bench serves, or says why there is none.
void PrintSimText(bool simulated, unsigned code, const char* what) {
  std::string text;
  if (!simulated || !ReadBenchText(code, &text)) {
    std::fprintf(stderr, "gpbus: no %s: the port driver is not a simulated bench\n", what);
    return;
  }
  std::fputs(text.c_str(), stdout);
}

// Makes board the current board; false when the library knows no such
// board (ieee488_boardselect then keeps the board it had).
bool SelectBoard(int board) {
  ieee488_boardselect(board);
  if (ieee488_feature(GPBUS_FEATURE_BOARD) != board) return false;
  return ieee488_feature(GPBUS_FEATURE_PORT) != 0 || ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!Parse(argc, argv, &options, &error)) return UsageError(error);
  Session& session = options.session;

  const int connected = ConnectBench(options.bench_file, session);
  if (connected != kExitOk) return connected;

  if (options.board_given && !SelectBoard(session.board)) {
    std::fprintf(stderr, "gpbus: no board %d: the port driver lists none there and ZAN488.INI configures none\n",
                 session.board);
    DisconnectBench();
    return kExitNoBoard;
  }
  const Command* command = FindCommand(options.words[0]);
  const Args args(options.words.begin() + 1, options.words.end());
  const int result = command->run(session, args);
  if (session.trace) PrintSimText(session.simulated, gpbus::sim::kSimReadTrace, "bus trace");
  if (session.report) PrintSimText(session.simulated, gpbus::sim::kSimReadReport, "bench report");
  DisconnectBench();
  return result;
}
