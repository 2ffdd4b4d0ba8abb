// gpbus sessions as a user meets them: typed at a prompt on a terminal (a
// pseudo-terminal here), the first session of docs/gpbus.md line by line,
// scripts from standard input, the call trace and the one-line errors.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "portd/portd_client.h"
#include "support/board_lock_name.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

const std::string kNoDriver = "/nonexistent/gpbus-portdev";
const std::string kBenchLine = "gpbus: no port driver; running on the simulated bench (default bench)\n";
// Guards against a hang only: no result depends on it.
constexpr int kHangGuardMs = 30000;

// Durations differ from run to run: "1.204 ms" becomes "D ms".
std::string WithoutDurations(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]{3} ms"), "D ms");
}

// gpbus with args, input on its standard input (a file: a script).
Result RunGpbus(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const std::string in = TempPath("gpbus-in");
  std::ofstream(in) << input;
  std::vector<std::pair<std::string, std::string>> all = {{"GPBUS_PORTDEV", kNoDriver}};
  all.insert(all.end(), env.begin(), env.end());
  Result r = RunProgram(GPB_TOOL_PATH, args, all, in);
  std::remove(in.c_str());
  return r;
}

// gpbus on a pseudo-terminal, as a user in a terminal runs it.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args, const std::string& state_home = "",
                    const std::string& portdev = kNoDriver, const std::string& tmpdir = "") {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
      // The history goes to a folder of the test's own, never the user's.
      const std::string state = state_home.empty() ? "/nonexistent/gpbus-state" : state_home;
      setenv("XDG_STATE_HOME", state.c_str(), 1);
      // Files a session writes (read-block's) land in a folder of its own.
      char dir[] = "/tmp/gpbus-session-XXXXXX";
      if (mkdtemp(dir) == nullptr || chdir(dir) != 0) _exit(126);
      setenv("GPBUS_PORTDEV", portdev.c_str(), 1);
      setenv("TERM", "dumb", 1);
      std::vector<char*> argv = {const_cast<char*>(GPB_TOOL_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(GPB_TOOL_PATH, argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) Wait();
  }
  bool started() const { return pid_ > 0; }

  // Reads until the screen's text ends with tail (the prompt), or to the end
  // when tail is empty; false when neither came.
  bool ReadUntil(const std::string& tail) {
    char buffer[4096];
    for (;;) {
      // Only what came after the last keys typed: the prompt before them
      // still ends the screen until their echo arrives.
      if (!tail.empty() && screen_.size() >= mark_ + tail.size() &&
          screen_.compare(screen_.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kHangGuardMs) <= 0) return false;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return tail.empty();  // EIO: the tool has ended
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\r') screen_ += buffer[i];
      }
    }
  }
  // True once the line editor has the terminal (no canonical mode): keys
  // typed before then would be echoed by the terminal as well.
  bool WaitForEditor() {
    for (int waited = 0; waited < kHangGuardMs; ++waited) {
      termios t{};
      if (tcgetattr(fd_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
      usleep(1000);
    }
    return false;
  }
  void Type(const std::string& keys) {
    mark_ = screen_.size();
    ASSERT_EQ(write(fd_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads until text has come since the keys typed last; false when it did not.
  bool ReadUntilShown(const std::string& text) {
    char buffer[4096];
    while (screen_.find(text, mark_) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kHangGuardMs) <= 0) return false;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\r') screen_ += buffer[i];
      }
    }
    return true;
  }
  // Types a line once the prompt is on the screen and the editor has the
  // terminal; false when the prompt did not come.
  bool TypeLine(const std::string& line) {
    if (!ReadUntil(")> ") || !WaitForEditor()) return false;
    Type(line + "\r");
    return true;
  }
  const std::string& screen() const { return screen_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string screen_;  // what the terminal showed, without carriage returns
  std::size_t mark_ = 0;  // the screen's length when keys were last typed
};

bool EndsWithPrompt(const std::string& screen) {
  return screen.size() >= 3 && screen.compare(screen.size() - 3, 3, ")> ") == 0;
}

// The first session of docs/gpbus.md, typed line by line on the simulated
// bench served as the README starts it (on a socket of the test's own): the
// terminal shows exactly what the docs show.
TEST(GpbusSession, TheFirstSessionOfTheDocsWorksLineByLine) {
  const std::string docs = ReadFile(GPB_DOCS_PATH);
  const std::string start = "```console\n$ scripts/gpbus.sh\n";
  const std::size_t at = docs.find(start);
  ASSERT_NE(at, std::string::npos) << "the docs' first session";
  const std::size_t end = docs.find("```\n", at + start.size());
  ASSERT_NE(end, std::string::npos);
  const std::string shown = docs.substr(at + start.size(), end - at - start.size());

  // Each line after a prompt is typed, once the prompt is on the screen.
  std::vector<std::string> typed;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t prompt = line.find(")> ");
    if (line.rfind("gpbus (board ", 0) == 0 && prompt != std::string::npos) typed.push_back(line.substr(prompt + 3));
  }
  ASSERT_GE(typed.size(), 8u);
  EXPECT_EQ(typed.back(), "quit");

  const std::string socket = TempPath("gpbus-first-session.sock");
  std::remove(socket.c_str());
  sim::Daemon daemon;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
  Terminal terminal({}, "", socket);
  ASSERT_TRUE(terminal.started());
  for (const std::string& line : typed) {
    ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
    ASSERT_TRUE(terminal.WaitForEditor());
    terminal.Type(line + "\r");
  }
  ASSERT_TRUE(terminal.ReadUntil(""));
  EXPECT_EQ(terminal.Wait(), 0);
  EXPECT_EQ(terminal.screen(), shown);
  sim::StopDaemon(&daemon);
}

TEST(GpbusSession, ATerminalRecallsEarlierLinesAndEndsAtEndOfInput) {
  Terminal terminal({"--board", "0"});
  ASSERT_TRUE(terminal.ReadUntil("gpbus (board 0)> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("srq\r");
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("\x1b[A\r");  // the up arrow: the line before, again
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("spoll 31\r");  // a failing line does not end a session on a terminal
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("\x04");  // Ctrl-D
  ASSERT_TRUE(terminal.ReadUntil(""));
  EXPECT_EQ(terminal.Wait(), 0);
  const std::string& screen = terminal.screen();
  std::size_t answers = 0;
  for (std::size_t at = screen.find("SRQ not asserted\n"); at != std::string::npos;
       at = screen.find("SRQ not asserted\n", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << screen;
  EXPECT_NE(screen.find("gpbus: bad address '31'"), std::string::npos) << screen;
  EXPECT_FALSE(EndsWithPrompt(screen)) << "the session ended on a line of its own";
}

// Typing at the prompt: Tab completes commands and their words, and the
// lines typed are kept for the next session in $XDG_STATE_HOME.
TEST(GpbusSession, TabCompletesAndHistoryOutlivesTheSession) {
  const std::string state = TempPath("gpbus-state");
  ASSERT_EQ(std::system(("rm -rf '" + state + "' && mkdir -p '" + state + "'").c_str()), 0);
  {
    // A history longer than its cap, in editline's format: the newest 1000 lines stay.
    std::ofstream old(state + "/gpbus_history");
    old << "_HiStOrY_V2_\n";
    for (int i = 0; i < 1200; ++i) old << "old" << i << "\n";
  }
  {
    Terminal terminal({}, state);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
    ASSERT_TRUE(terminal.WaitForEditor());
    terminal.Type("sr\t\r");  // srq
    ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
    ASSERT_TRUE(terminal.WaitForEditor());
    terminal.Type("hex o\tf\t\r");  // hex off
    ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
    ASSERT_TRUE(terminal.WaitForEditor());
    terminal.Type("quit\r");
    ASSERT_TRUE(terminal.ReadUntil(""));
    EXPECT_EQ(terminal.Wait(), 0);
    EXPECT_NE(terminal.screen().find("SRQ not asserted\n"), std::string::npos) << terminal.screen();
    EXPECT_NE(terminal.screen().find("hex off\n"), std::string::npos) << terminal.screen();
  }
  const std::string history = ReadFile(state + "/gpbus_history");
  EXPECT_NE(history.find("\nsrq\n"), std::string::npos) << history;
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1001) << "the header and 1000 lines";
  EXPECT_EQ(history.find("\nold0\n"), std::string::npos) << "the oldest lines are dropped";
  {
    Terminal terminal({}, state);
    ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
    ASSERT_TRUE(terminal.WaitForEditor());
    terminal.Type("\x1b[A\x1b[A\x1b[A\r");  // three lines back: srq, from the session before
    ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
    ASSERT_TRUE(terminal.WaitForEditor());
    terminal.Type("\x04");
    ASSERT_TRUE(terminal.ReadUntil(""));
    EXPECT_EQ(terminal.Wait(), 0);
    EXPECT_NE(terminal.screen().find("SRQ not asserted\n"), std::string::npos) << terminal.screen();
  }
  ASSERT_EQ(std::system(("rm -rf '" + state + "'").c_str()), 0);
}

// After a scan, Tab offers the addresses it found: on a FIFO board with a
// meter at 5 alone, "spoll " and Tab is "spoll 5".
TEST(GpbusSession, TabCompletesTheAddressesAScanFound) {
  const std::string bench = TempPath("gpbus-tab-bench");
  std::ofstream(bench) << "board 0 fifo port=0x2B8\ninstrument meter 5\n";
  Terminal terminal({"--bench", bench});
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("scan\r");
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("spoll \t\r");
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("\x04");
  ASSERT_TRUE(terminal.ReadUntil(""));
  EXPECT_EQ(terminal.Wait(), 0);
  EXPECT_NE(terminal.screen().find("listeners at: 5\n"), std::string::npos) << terminal.screen();
  EXPECT_NE(terminal.screen().find("poll byte 0x00\nstatus 0x00 (ok)\n"), std::string::npos) << terminal.screen();
  std::remove(bench.c_str());
}

// A call refused because another program on the same port driver holds the
// board's lock says so, not "time-out". The session has opened the library
// before the lock is taken, so only the call waits for it.
TEST(GpbusSession, ACallRefusedForTheLockSaysWhy) {
  const std::string held = TempPath("gpbus-lock-held"), release = TempPath("gpbus-lock-release");
  std::remove(held.c_str());
  std::remove(release.c_str());
  const std::string socket = TempPath("gpbus-session-lock.sock");
  std::remove(socket.c_str());
  sim::Daemon daemon;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
  setenv("GPBUS_PORTDEV", socket.c_str(), 1);  // for BoardLock: the session's driver
  Terminal terminal({}, "", socket);
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("srq\r");  // opens the library and brings board 0 up
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("timeout 100\r");
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  ASSERT_EQ(RunSelf({"--hold-lock", BoardLock(0), "120000", held, release}, false), 0);
  for (int waited = 0; !FileExists(held) && waited < kHangGuardMs; ++waited) usleep(1000);
  ASSERT_TRUE(FileExists(held));
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("spoll 5\r");
  const bool prompted = terminal.ReadUntil(")> ");
  std::ofstream(release) << "";
  WaitForChildren();
  ASSERT_TRUE(prompted) << terminal.screen();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("quit\r");
  ASSERT_TRUE(terminal.ReadUntil(""));
  EXPECT_EQ(terminal.Wait(), 0);
  EXPECT_NE(terminal.screen().find("gpbus: refused: ieee488_spoll(5, &poll_byte, &status) did not get board 0's "
                                   "lock within 100 ms (another thread or program is using the board)\n"
                                   "status 0x08 (time-out)\n"),
            std::string::npos)
      << terminal.screen();
  std::remove(held.c_str());
  std::remove(release.c_str());
  sim::StopDaemon(&daemon);
}

// Ctrl-C in a session cancels the wait in progress and returns to the
// prompt, the bench and its state kept: a read from the silent device,
// a service-request wait (the library's cancel) and a line being typed;
// the time-out is back as it was, and quit leaves nothing in $TMPDIR.
TEST(GpbusSession, CtrlCCancelsTheWaitAndReturnsToThePrompt) {
  const std::string tmp = TempPath("gpbus-ctrl-c");
  ASSERT_EQ(std::system(("rm -rf '" + tmp + "' && mkdir -p '" + tmp + "'").c_str()), 0);
  Terminal terminal({"--calls"}, "", kNoDriver, tmp);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.TypeLine("send 5 \"*SRE 16\""));
  ASSERT_TRUE(terminal.TypeLine("enter 9"));
  // The read is under way once its end-of-string detection is set.
  ASSERT_TRUE(terminal.ReadUntilShown("ieee488_outp(5, 0x94) -> 0, ")) << terminal.screen();
  terminal.Type("\x03");
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  const std::string after_read = terminal.screen();
  EXPECT_NE(after_read.find("gpbus: cancelled: ieee488_rarray(buffer, 1024, &count, &status) ended by Ctrl-C\n"),
            std::string::npos)
      << after_read;
  EXPECT_NE(after_read.find("\"\" (0 bytes, cancelled)\nstatus 0x08 (time-out)\n"), std::string::npos) << after_read;
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("wait-srq\r");
  ASSERT_TRUE(terminal.ReadUntilShown("waiting for a service request (Ctrl-C cancels)\n")) << terminal.screen();
  terminal.Type("\x03");
  ASSERT_TRUE(terminal.ReadUntil(")> ")) << terminal.screen();
  EXPECT_NE(terminal.screen().find("gpbus: cancelled: ieee488_waitSRQ(&status) ended by Ctrl-C\n",
                                   after_read.size()),
            std::string::npos)
      << terminal.screen();
  const std::size_t before_typing = terminal.screen().size();
  ASSERT_TRUE(terminal.WaitForEditor());
  terminal.Type("spoll 5");  // typed, then dropped by Ctrl-C
  ASSERT_TRUE(terminal.ReadUntilShown("spoll 5")) << terminal.screen();
  terminal.Type("\x03");
  ASSERT_TRUE(terminal.TypeLine("settings"));
  ASSERT_TRUE(terminal.TypeLine("query 5 \"*IDN?\""));
  ASSERT_TRUE(terminal.TypeLine("quit"));
  ASSERT_TRUE(terminal.ReadUntil(""));
  EXPECT_EQ(terminal.Wait(), 0);
  const std::string rest = terminal.screen().substr(before_typing);
  EXPECT_EQ(rest.find("poll byte"), std::string::npos) << "the dropped line did not run: " << rest;
  EXPECT_NE(rest.find("time-out: 10000 ms\n"), std::string::npos) << "the time-out as it was: " << rest;
  EXPECT_NE(rest.find("\"GPBUS SIM,DMM 100,SIM05,1.0\\n\" (28 bytes, ended by end-of-string \\n)\n"),
            std::string::npos)
      << rest;
  EXPECT_EQ(std::system(("rmdir '" + tmp + "'").c_str()), 0) << "the private bench's folder is gone";
}

// The everyday commands, each through the library's operations.
TEST(GpbusSession, EverydayCommandsCallTheLibrary) {
  const struct {
    std::string line;
    std::string out;
  } cases[] = {
      {"clear 5", "call 1, thread 1: ieee488_transmit(\"UNL MTA LISTEN 5 SDC UNL\", 24, &status) -> status 0x00 (ok), "
                  "D ms\nstatus 0x00 (ok)\n"},
      {"clear",
       "call 1, thread 1: ieee488_transmit(\"DCL\", 3, &status) -> status 0x00 (ok), D ms\nstatus 0x00 (ok)\n"},
      {"trigger 5 305",
       "call 1, thread 1: ieee488_transmit(\"UNL MTA LISTEN 5 LISTEN 3 SEC 5 GET UNL\", 39, &status) -> "
                        "status 0x00 (ok), D ms\nstatus 0x00 (ok)\n"},
      {"local", "call 1, thread 1: ieee488_ren(0) -> 0, D ms\nREN off\nstatus 0x00 (ok)\n"},
      {"local 7", "call 1, thread 1: ieee488_transmit(\"UNL MTA LISTEN 7 GTL UNL\", 24, &status) -> status 0x00 (ok), "
                  "D ms\nstatus 0x00 (ok)\n"},
      {"remote", "call 1, thread 1: ieee488_ren(1) -> 0, D ms\nREN on\nstatus 0x00 (ok)\n"},
      {"remote 5", "call 1, thread 1: ieee488_ren(1) -> 0, D ms\nREN on\ncall 2, thread 1: ieee488_transmit(\"UNL MTA "
                   "LISTEN 5 UNL\", 20, &status) -> status 0x00 (ok), D ms\nstatus 0x00 (ok)\n"},
      {"llo", "call 1, thread 1: ieee488_transmit(\"LLO\", 3, &status) -> status 0x00 (ok), D ms\nstatus 0x00 (ok)\n"},
      {"ifc", "call 1, thread 1: ieee488_transmit(\"IFC\", 3, &status) -> status 0x00 (ok), D ms\nstatus 0x00 (ok)\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunGpbus({"--calls"}, c.line + "\n");
    EXPECT_EQ(r.exit_status, 0) << c.line << ": " << r.err;
    EXPECT_EQ(WithoutDurations(r.out), c.out) << c.line;
  }
  // A plain board cannot see listeners: scan serial-polls, quietly.
  const Result scan = RunGpbus({}, "scan\n");
  EXPECT_EQ(scan.exit_status, 0) << scan.err;
  EXPECT_EQ(scan.out, "answering a serial poll at: 5 7 9\n");
  EXPECT_EQ(scan.err, kBenchLine);
}

// Terminal mode, the hex view, a transmit word named, and a time-out of
// the whole run.
TEST(GpbusSession, TerminalModeHexAndNamedErrors) {
  const std::string idn = "GPBUS SIM,DMM 100,SIM05,1.0";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string script;
    int exit_status;
    std::string out;
    std::string err;  // after the bench's line
  } cases[] = {
      {"terminal mode", {}, "device 5\nterminal\n*IDN?\n*SRE 16\n*SRE?\n.\nsrq\n", 0,
       "device 5\nterminal 5: each line goes to the device, a line ending in ? is a query, an empty line reads; . or "
       "quit ends\n" +
           idn + "\n16\nSRQ not asserted\n",
       ""},
      {"trace on and off", {}, "srq\ntrace on\nren on\ntrace off\nren off\n", 0,
       "SRQ not asserted\ntrace on\nREN on\nREN on\ntrace off\nREN off\n", ""},
      {"hex on", {}, "hex on\nquery 7 \"DATA:SIZE 2;DATA?\"\n", 0,
       "hex on\n\"#12\\x00\\x01\\n\" (6 bytes, ended by end-of-string \\n)\n  0000  23 31 32 00 01 0A\nstatus 0x20 (END)\n",
       ""},
      {"a word that is no keyword", {}, "transmit \"UNL XYZ 0007\"\n", 1, "status 0x11 (bad token, no keyword)\n",
       "gpbus: line 1: transmit: '0007' at column 9 has more than three digits; 'XYZ' at column 5 is no keyword\n"
       "gpbus: stopped at line 1: transmit \"UNL XYZ 0007\"\n"},
      {"a string not closed", {}, "transmit \"MTA LISTEN 5 DATA 'AB\"\n", 1, "status 0x01 (bad token)\n",
       "gpbus: line 1: transmit: the string at column 19 has no closing quote\n"
       "gpbus: stopped at line 1: transmit \"MTA LISTEN 5 DATA 'AB\"\n"},
      {"a lone number is no text", {}, "device 7\nquery 5\n", 2, "device 7\n",
       "gpbus: line 2: expected: query ADDR TEXT [MAX]: '5' is an address, and TEXT is missing\n"
       "gpbus: stopped at line 2: query 5\n"},
      {"no listener is no time-out", {}, "send 12 X\n", 1, "status 0x08 (no listener)\n",
       "gpbus: line 1: no listener at 12: ieee488_send(12, \"X\", 1, &status) ended at once, as no device took the "
       "byte (the chip's ERR bit); is a device at that address?\n"
       "gpbus: stopped at line 1: send 12 X\n"},
      {"no listener for a query either", {}, "query 1203 \"*IDN?\"\n", 1, "send: status 0x08 (no listener)\n",
       "gpbus: line 1: no listener at 1203: ieee488_send(1203, \"*IDN?\", 5, &status) ended at once, as no device "
       "took the byte (the chip's ERR bit); is a device at that address?\n"
       "gpbus: stopped at line 1: query 1203 \"*IDN?\"\n"},
      {"--timeout for the run", {"--timeout", "60"}, "enter 9\n", 1, "\"\" (0 bytes, time-out)\nstatus 0x08 (time-out)\n",
       "gpbus: line 1: time-out after 60 ms in ieee488_rarray(buffer, 1024, &count, &status): device 9 sent no "
       "byte; the bus's last event before: ATN 49 TAD 9\ngpbus: stopped at line 1: enter 9\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunGpbus(c.args, c.script);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(WithoutDurations(r.err), kBenchLine + c.err) << c.what;
  }
}

// Scripts from standard input: the results of each line, and the first
// failing line named and the script stopped there unless --keep-going.
TEST(GpbusSession, ScriptsRunLineByLine) {
  const std::string bad_31 =
      "bad address '31': primary addresses are 0 to 30 (a secondary is written primary*100+secondary, e.g. 305)\n";
  const std::string idn =
      "\"GPBUS SIM,DMM 100,SIM05,1.0\\n\" (28 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string script;
    int exit_status;
    std::string out;
    std::string err;  // after the bench's line
  } cases[] = {
      {"stops at the first failing line", {}, "device 5\nquery \"*IDN?\"\nspoll 31\nsrq\n", 2,
       "device 5\n" + idn, "gpbus: line 3: " + bad_31 + "gpbus: stopped at line 3: spoll 31\n"},
      {"--keep-going runs on and exits with the first failure", {"--keep-going"},
       "spoll 31\nboard 2\nsrq\n", 2, "SRQ not asserted\n",
       "gpbus: line 1: " + bad_31 +
           "gpbus: line 2: no board 2: the port driver lists none there and ZAN488.INI configures none\n"},
      {"a status that is not 0 fails its line", {}, "transmit \"XYZ\"\nsrq\n", 1,
       "status 0x10 (no keyword)\n",
       "gpbus: line 1: transmit: 'XYZ' at column 1 is no keyword\ngpbus: stopped at line 1: transmit \"XYZ\"\n"},
      {"comments, blank lines and quotes", {},
       "# a comment\n\n  send 5 \"*SRE 16;*IDN?\"   # SRQ with the answer\nsrq\n", 0,
       "status 0x00 (ok)\nSRQ asserted\n", ""},
      {"a quote not closed", {}, "send 5 \"*IDN?\n", 2, "",
       "gpbus: line 1: a quote is not closed (write \\\" for a quote inside a text)\n"
       "gpbus: stopped at line 1: send 5 \"*IDN?\n"},
      {"an unknown command", {}, "srq\nfrob 5\n", 2, "SRQ not asserted\n",
       "gpbus: line 2: unknown command 'frob' (help lists the commands)\ngpbus: stopped at line 2: frob 5\n"},
      {"too many arguments", {}, "device 5\nspoll 5 6\n", 2, "device 5\n",
       "gpbus: line 2: expected: spoll ADDR\ngpbus: stopped at line 2: spoll 5 6\n"},
      {"board and device alone print them", {}, "board\ndevice\ndevice 305\ndevice none\nboard 0\n", 0,
       "board 0\nno device\ndevice 305\nno device\nboard 0\n", ""},
      // With a device, an address given still wins; a text that is no
      // address, or one argument short, takes the device.
      {"the current device fills in ADDR", {},
       "device 9\nquery 5 \"*IDN?\"\ndevice 5\nquery \"*IDN?\" 64\nsend \"*IDN?\"\nenter\nspoll\n", 0,
       "device 9\n" + idn + "device 5\n" + idn + "status 0x00 (ok)\n" + idn + "poll byte 0x00\nstatus 0x00 (ok)\n",
       ""},
      {"a time-out says what the call waited for", {}, "timeout 50\nenter 9\n", 1,
       "time-out 50 ms\n\"\" (0 bytes, time-out)\nstatus 0x08 (time-out)\n",
       "gpbus: line 2: time-out after 50 ms in ieee488_rarray(buffer, 1024, &count, &status): device 9 sent no "
       "byte; the bus's last event before: ATN 49 TAD 9\ngpbus: stopped at line 2: enter 9\n"},
      {"-i prompts even on a pipe and goes on after a failure", {"-i"}, "spoll 31\nsrq\n", 0,
       "gpbus (board 0)> gpbus (board 0)> SRQ not asserted\ngpbus (board 0)> \n", "gpbus: " + bad_31},
  };
  for (const auto& c : cases) {
    const Result r = RunGpbus(c.args, c.script);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, kBenchLine + c.err) << c.what;
  }
}

// A quote inside a text reaches the bus.
TEST(GpbusSession, AQuoteInsideAText) {
  const Result r = RunGpbus({"--calls"}, "send 5 \"say \\\"hi\\\"\"\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(WithoutDurations(r.out),
            "call 1, thread 1: ieee488_send(5, \"say \"hi\"\", 8, &status) -> status 0x00 (ok), D ms\n"
            "status 0x00 (ok)\n");
}

// --trace in a session: each line's bus events after its results, none twice.
TEST(GpbusSession, TheBusTraceFollowsEachLine) {
  const Result r = RunGpbus({"--trace"}, "ren on\ncmd 3F\nren off\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  u64 held_us = 0;
  EXPECT_EQ(WithoutIfcLength(r.out, &held_us),
            "REN on\nIFC\nREN on\nstatus 0x00 (ok)\nATN 3F UNL\nREN off\nREN off\n");
}

// --calls: every library call in order with its arguments, result, status
// bit names, count, duration and thread.
TEST(GpbusSession, TheCallTrace) {
  const Result query = RunGpbus({"--calls", "query", "5", "*IDN?", "8"}, "");
  EXPECT_EQ(query.exit_status, 0) << query.err;
  EXPECT_EQ(WithoutDurations(query.out),
            "call 1, thread 1: ieee488_send(5, \"*IDN?\", 5, &status) -> status 0x00 (ok), D ms\n"
            "call 2, thread 1: ieee488_lockboard(0) -> 0, D ms\n"
            "call 3, thread 1: ieee488_feature(201) -> 10, D ms\n"
            "call 4, thread 1: ieee488_transmit(\"UNL UNT MLA TALK 5\", 18, &status) -> status 0x00 (ok), D ms\n"
            "call 5, thread 1: ieee488_outp(7, 0x0A) -> 0, D ms\n"
            "call 6, thread 1: ieee488_outp(5, 0x94) -> 0, D ms\n"
            "call 7, thread 1: ieee488_rarray(buffer, 8, &count, &status) -> status 0x00 (ok), count 8, D ms\n"
            "call 8, thread 1: ieee488_outp(5, 0x80) -> 0, D ms\n"
            "call 9, thread 1: ieee488_transmit(\"UNT UNL\", 7, &status) -> status 0x00 (ok), D ms\n"
            "call 10, thread 1: ieee488_unlockboard(0), D ms\n"
            "\"GPBUS SI\" (8 bytes, ended by the count: the device may have more)\nstatus 0x00 (ok)\n");
  const Result session =
      RunGpbus({"--calls"}, "board 0\ntimeout 40\nenter 9 4\n");
  EXPECT_EQ(session.exit_status, 1);
  EXPECT_EQ(WithoutDurations(session.out),
            "call 1, thread 1: ieee488_boardselect(0), D ms\n"
            "call 2, thread 1: ieee488_feature(204) -> 0, D ms\n"
            "call 3, thread 1: ieee488_feature(100) -> 696, D ms\n"
            "board 0\n"
            "call 4, thread 1: ieee488_settimeout(40), D ms\n"
            "call 5, thread 1: ieee488_feature(200) -> 40, D ms\n"
            "time-out 40 ms\n"
            "call 6, thread 1: ieee488_lockboard(0) -> 0, D ms\n"
            "call 7, thread 1: ieee488_feature(201) -> 10, D ms\n"
            "call 8, thread 1: ieee488_transmit(\"UNL UNT MLA TALK 9\", 18, &status) -> status 0x00 (ok), D ms\n"
            "call 9, thread 1: ieee488_outp(7, 0x0A) -> 0, D ms\n"
            "call 10, thread 1: ieee488_outp(5, 0x94) -> 0, D ms\n"
            "call 11, thread 1: ieee488_rarray(buffer, 4, &count, &status) -> status 0x08 (time-out), count 0, D ms\n"
            "call 12, thread 1: ieee488_feature(200) -> 40, D ms\n"
            "call 13, thread 1: ieee488_feature(204) -> 0, D ms\n"
            "call 14, thread 1: ieee488_outp(5, 0x80) -> 0, D ms\n"
            "call 15, thread 1: ieee488_transmit(\"UNT UNL\", 7, &status) -> status 0x00 (ok), D ms\n"
            "call 16, thread 1: ieee488_unlockboard(0), D ms\n"
            "\"\" (0 bytes, time-out)\nstatus 0x08 (time-out)\n");
}

// Every command the usage lists has its help, and help inside a session
// prints what --help prints.
TEST(GpbusSession, HelpCoversEveryCommand) {
  const Result usage = RunGpbus({"--help"}, "");
  EXPECT_EQ(usage.exit_status, 0);
  const Result help = RunGpbus({}, "help\n");
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out, usage.out);
  std::vector<std::string> listed;
  std::istringstream lines(usage.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ' && line[2] != '-') {
      listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  for (const char* word : {"transmit", "send", "enter", "receive", "query", "spoll", "ppoll", "srq", "wait-srq",
                           "clear", "trigger", "local", "remote", "llo", "ifc", "scan", "timeout", "eos", "feature",
                           "settings", "ren", "atn", "cmd", "probe", "board", "device", "terminal", "trace", "hex",
                           "help", "quit", "exit"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), word), listed.end()) << word;
  }
  for (const char* option :
       {"--board", "--timeout", "--trace", "--report", "--bench", "--calls", "-i ", "--keep-going"}) {
    EXPECT_NE(usage.out.find(std::string("  ") + option), std::string::npos) << option;
  }
  std::string script;
  for (const std::string& word : listed) script += "help " + word + "\n";
  const Result each = RunGpbus({}, script);
  EXPECT_EQ(each.exit_status, 0) << each.err;
  const std::string shown = "\n" + each.out;
  for (const std::string& word : listed) {
    const bool found = shown.find("\n" + word + " ") != std::string::npos ||
                       shown.find("\n" + word + "\n") != std::string::npos;
    EXPECT_TRUE(found) << word;
  }
  const Result unknown = RunGpbus({}, "help frob\n");
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("gpbus: line 1: no command 'frob' (help lists them)\n"), std::string::npos);
}

// The errors a user meets, each one line that says what went wrong.
TEST(GpbusSession, OneLineErrors) {
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string err;
  } cases[] = {
      {{"spoll", "31"}, 2,
       "gpbus: bad address '31': primary addresses are 0 to 30 (a secondary is written primary*100+secondary, "
       "e.g. 305)\n"},
      {{"spoll", "531"}, 2, "gpbus: bad address '531': secondary 31 is not 0 to 30\n"},
      {{"spoll", "3105"}, 2, "gpbus: bad address '3105': primary 31 is not 0 to 30\n"},
      {{"spoll", "five"}, 2, "gpbus: bad address 'five': not a number\n"},
      {{"send", "5", "A\\q"}, 2, "gpbus: bad escape in a text: \\q (known: \\n \\r \\t \\\\ \\xHH)\n"},
      {{"send", "5", "A\\x4"}, 2, "gpbus: bad escape in a text: \\x needs two hexadecimal digits\n"},
      {{"--board", "3", "srq"}, 4,
       "gpbus: no board 3: the port driver lists none there and ZAN488.INI configures none\n"},
      {{"board", "1"}, 2,
       "gpbus: unknown command 'board': it belongs to a session (gpbus alone, or gpbus -i)\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunGpbus(c.args, "");
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args[0] << " " << c.args[1];
    // A bad command line is followed by the usage; one found before the
    // bench starts has no bench line.
    std::string err = r.err.substr(0, r.err.find("usage: gpbus"));
    if (err.rfind(kBenchLine, 0) == 0) err.erase(0, kBenchLine.size());
    EXPECT_EQ(err, c.err) << c.args[0] << " " << c.args[1];
  }
}

// Without a port driver and without gpbus-portd to serve a bench.
TEST(GpbusSession, NoPortDriverAndNoBench) {
  const std::string dir = TempPath("gpbus-alone");
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && cp " + GPB_TOOL_PATH + " " + dir + "/").c_str()), 0);
  const std::string out = TempPath("gpbus-out"), err = TempPath("gpbus-err");
  const std::string command = "GPBUS_PORTDEV=" + kNoDriver + " PATH=/nonexistent " + dir + "/gpbus srq </dev/null >" +
                              out + " 2>" + err;
  const int status = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 3);
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_EQ(ReadFile(err), "gpbus: no port driver at " + kNoDriver +
                               ", and no simulated bench: gpbus-portd is neither beside gpbus nor along PATH\n");
  ASSERT_EQ(std::system(("rm -rf " + dir + " " + out + " " + err).c_str()), 0);
}

}  // namespace
}  // namespace gpbus::test

namespace gpbus::test {
namespace {

// The smaller comforts, each a command line or a script and what it prints.
TEST(GpbusSession, SmallComforts) {
  const std::string script = TempPath("gpbus-script");
  std::ofstream(script) << "query 5 '*IDN?'\nrepeat 2 spoll 5\nsleep 1\n";
  const std::string two_cables = std::string(GPB_SOURCE_DIR) + "/sim/benches/two-cables.bench";
  const std::string legacy = std::string(GPB_SOURCE_DIR) + "/sim/benches/legacy-meter.bench";
  const std::string empty = TempPath("gpbus-empty-bench");
  std::ofstream(empty) << "board 0 fifo port=0x2B8\n";
  const std::string idn = "\"GPBUS SIM,DMM 100,SIM05,1.0\\n\" (28 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int exit_status;
    std::string out;
    std::string err;  // after the bench's line, when there is one
  } cases[] = {
      {"the version", {"--version"}, "", 0, "gpbus " GPB_VERSION "\n", ""},
      {"help of a command, no bench started", {"help", "wait-srq"}, "", 0,
       "wait-srq [ADDR]\n  waits for a service request (of the device at ADDR, polling it)\n"
       "  ADDR: a primary address 0 to 30, or primary*100+secondary (each 0 to 30), e.g. 305\n",
       ""},
      {"a script named on the command line, apostrophes quoting", {script}, "", 0,
       idn + "poll byte 0x00\nstatus 0x00 (ok)\npoll byte 0x00\nstatus 0x00 (ok)\n", ""},
      {"quiet: the answer alone", {"-q", "query", "5", "*IDN?"}, "", 0, "GPBUS SIM,DMM 100,SIM05,1.0\n", ""},
      {"a command in capitals", {"QUERY", "5", "*IDN?"}, "", 0, idn, ""},
      {"a read cut at its count, and the rest read next", {}, "send 5 \"*IDN?\"\nenter 5 5\nenter 5\n", 0,
       "status 0x00 (ok)\n\"GPBUS\" (5 bytes, ended by the count: the device may have more)\nstatus 0x00 (ok)\n"
       "\" SIM,DMM 100,SIM05,1.0\\n\" (23 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n",
       ""},
      {"a CR shows as it came", {"--bench", legacy, "query", "3", "*IDN?"}, "", 0,
       "\"OLDCO,M-10,0001,A.3\\r\\n\" (21 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n", ""},
      {"END with no end-of-string", {"--bench", legacy, "query", "4", "FREQ?"}, "", 0,
       "\"10000000\" (8 bytes, ended by END)\nstatus 0x20 (END)\n", ""},
      {"eos in a number, none, and END alone ending a read", {},
       "eos in 0\neos in 59\neos in none\nquery 7 \"DATA:SIZE 12;DATA?\"\n", 0,
       "input end of string \"\\x00\" (0x00)\ninput end of string \";\" (0x3B)\n"
       "input end of string none: reads end on END or the count\n"
       "\"#212\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0B\\n\" (17 bytes, ended by END)\nstatus 0x20 (END)\n",
       ""},
      {"the end-of-string byte ends a read in the middle", {}, "eos in 59\nquery 5 \"*IDN?;*IDN?\"\n", 0,
       "input end of string \";\" (0x3B)\n\"GPBUS SIM,DMM 100,SIM05,1.0;\" (28 bytes, ended by end-of-string ;)\n"
       "status 0x20 (END)\n",
       ""},
      {"terminal mode: an empty line reads what waits, quit leaves it", {},
       "send 5 \"*IDN?\"\nterminal 5\n\nquit\nsrq\n", 0,
       "status 0x00 (ok)\nterminal 5: each line goes to the device, a line ending in ? is a query, an empty line "
       "reads; . or quit ends\nGPBUS SIM,DMM 100,SIM05,1.0\nSRQ not asserted\n",
       ""},
      {"words left over: a hint at quotes", {}, "send 5 VOLT 3.5\n", 2, "",
       "gpbus: line 1: expected: send ADDR TEXT (a text with blanks goes in quotes: send 5 \"VOLT 3.5\")\n"
       "gpbus: stopped at line 1: send 5 VOLT 3.5\n"},
      {"an apostrophe not closed", {}, "send 5 'VOLT\n", 2, "",
       "gpbus: line 1: an apostrophe is not closed (a text in apostrophes ends with one)\n"
       "gpbus: stopped at line 1: send 5 'VOLT\n"},
      {"scan: secondary addresses on a plain board", {"--bench", two_cables, "scan"}, "", 0,
       "answering a serial poll at: none\nlisteners at secondary addresses: 901 902\n", ""},
      {"scan: secondary addresses where the board sees listeners", {"--bench", two_cables, "--board", "1", "scan"},
       "", 0, "listeners at: 7 901\n", ""},
      {"a one-shot read of a device asked in another run", {"--bench", two_cables, "--board", "1", "--timeout", "50", "enter", "12"}, "", 1,
       "\"\" (0 bytes, time-out)\nstatus 0x08 (time-out)\n",
       "gpbus: time-out after 50 ms in ieee488_rarray(buffer, 1024, &count, &status): device 12 sent no byte; the "
       "bus's last event before: ATN 4C TAD 12 (this run's simulated bench is new and knows nothing of an earlier "
       "run: an answer asked for in another run is not there; gpbus-portd --detach keeps one bench for every run)\n"},
      {"scan finding nobody fails", {"--bench", empty, "scan"}, "", 1, "listeners at: none\n", ""},
      {"sleep takes milliseconds", {}, "sleep forever\n", 2, "",
       "gpbus: line 1: bad time 'forever': milliseconds 0 to 3600000\ngpbus: stopped at line 1: sleep forever\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunGpbus(c.args, c.input);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    std::string err = r.err;
    const std::size_t bench = err.find("running on the simulated bench (");
    if (bench != std::string::npos) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, c.err) << c.what;
  }
  std::remove(script.c_str());
  std::remove(empty.c_str());
}

}  // namespace
}  // namespace gpbus::test

namespace gpbus::test {
namespace {

// A block transfer's progress bar on a terminal ends at 100 %, the bytes
// all there, before the line with the rate (shown at once here: the bar's
// second of grace set to 0): a file written whole, and a block read that
// END ends before the count asked for.
TEST(GpbusSession, TheProgressBarReachesAHundredPercent) {
  const std::string file = TempPath("gpbus-progress");
  std::ofstream(file) << std::string(10000, 'x');
  setenv("GPBUS_PROGRESS_AFTER_MS", "0", 1);
  Terminal terminal({});
  unsetenv("GPBUS_PROGRESS_AFTER_MS");
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.TypeLine("write-block 7 " + file + " \"DATA \""));
  ASSERT_TRUE(terminal.TypeLine("send 7 \"DATA:SIZE 5000;DATA?\""));
  ASSERT_TRUE(terminal.TypeLine("read-block 7 9000 block.bin"));
  ASSERT_TRUE(terminal.TypeLine("quit"));
  ASSERT_TRUE(terminal.ReadUntil(""));
  EXPECT_EQ(terminal.Wait(), 0) << terminal.screen();
  const std::string& screen = terminal.screen();
  EXPECT_NE(screen.find("] 100% 10012/10012 bytes\n10012 bytes in "), std::string::npos) << screen;
  EXPECT_NE(screen.find("] 100% 5007/5007 bytes\n5007 bytes in "), std::string::npos) << screen;
  std::remove(file.c_str());
}

}  // namespace
}  // namespace gpbus::test
