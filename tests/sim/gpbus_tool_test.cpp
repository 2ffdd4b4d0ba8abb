// The gpbus command as a user runs it: its command line, the simulated
// bench it starts when no port driver answers, and a bench it shares with
// a running gpbus-portd.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/settings_file.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

// Runs gpbus with GPBUS_PORTDEV set to portdev; windir, when given, is the
// directory of its ZAN488.INI.
Result Gpbus(const std::vector<std::string>& args, const std::string& portdev, const std::string& windir = "") {
  std::vector<std::pair<std::string, std::string>> env = {{"GPBUS_PORTDEV", portdev}};
  if (!windir.empty()) env.push_back({"GPBUS_WINDIR", windir});
  return RunProgram(GPB_TOOL_PATH, args, env);
}

const std::string kNoDriver = "/nonexistent/gpbus-portdev";
const std::string kIdn = "MTA LISTEN 5 DATA '*IDN?' END";

// A bad command line: one line that says what is wrong, then one that
// points to --help; a wrong count of a command's arguments: one line with
// the command's own usage.
TEST(GpbusTool, BadCommandLinesGetAnErrorAndUsage) {
  const std::string help = "usage: gpbus [OPTIONS] COMMAND [ARGUMENTS], or gpbus alone for a session (gpbus --help)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-i", "srq"}, "gpbus: -i starts a session: it takes no command\n" + help},
      {{"frobnicate"}, "gpbus: unknown command 'frobnicate' (gpbus --help lists the commands)\n" + help},
      {{"--frob", "transmit", "UNL"}, "gpbus: unknown option '--frob' (gpbus --help lists the options)\n" + help},
      {{"transmit", "UNL", "--bench"}, "gpbus: --bench needs a file\n" + help},
      {{"--timeout", "-5", "srq"}, "gpbus: bad time-out '-5': milliseconds 0 to 4294967294, or none\n" + help},
      {{"transmit"}, "gpbus: expected: transmit TEXT\n"},
      {{"transmit", "A", "B"}, "gpbus: expected: transmit TEXT (a text with blanks goes in quotes: transmit \"A B\")\n"},
      {{"send", "5", "VOLT", "3.5"},
       "gpbus: expected: send ADDR TEXT (a text with blanks goes in quotes: send 5 \"VOLT 3.5\")\n"},
      // Arguments are checked before a bench starts: no bench line comes first.
      {{"spoll", "31"},
       "gpbus: bad address '31': primary addresses are 0 to 30 (a secondary is written primary*100+secondary, "
       "e.g. 305)\n"},
      {{"send", "5", "A\\q"}, "gpbus: bad escape in a text: \\q (known: \\n \\r \\t \\\\ \\xHH)\n"},
      {{"enter", "5", "many"}, "gpbus: bad count 'many': 0 to 1048576\n"},
      {{"timeout", "x"}, "gpbus: bad time-out 'x': milliseconds 0 to 4294967294, or none\n"},
      {{"query", "5"}, "gpbus: expected: query ADDR TEXT [MAX]\n"},
  };
  for (const auto& c : cases) {
    const Result r = Gpbus(c.args, kNoDriver);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A GPBUS_PORTDEV too long for a socket's path can reach no driver: the run
// is refused with the limit, not run on a bench of its own as if no driver
// were there.
TEST(GpbusTool, ADriverPathTooLongForASocketIsRefused) {
  const std::string portdev = "/tmp/" + std::string(120, 'x') + "/ZanPortDev";
  const Result r = Gpbus({"query", "5", "*IDN?"}, portdev);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "gpbus: GPBUS_PORTDEV is " + std::to_string(portdev.size()) +
                       " bytes long; a socket's path holds at most 107, so no port driver can be there\n");
  EXPECT_EQ(r.out, "");
}

TEST(GpbusTool, WithoutADriverItRunsOnItsOwnSimulatedBench) {
  const Result r = Gpbus({"--trace", "transmit", kIdn, "--report"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "gpbus: no port driver; running on the simulated bench (default bench)\n");
  u64 held_us = 0;
  EXPECT_EQ(WithoutIfcLength(r.out, &held_us).rfind("status 0x00 (ok)\nIFC\nATN 55 TAD 21\nATN 25 LAD 5\nDAB 2A '*'\nDAB 49 'I'\n"
                        "DAB 44 'D'\nDAB 4E 'N'\nDAB 3F '?'\nDAB 0A END\n",
                        0),
            0u)
      << r.out;
  EXPECT_GE(held_us, 2000u) << "IFC held at least 2 ms";
  // The meter heard the query and holds its answer.
  EXPECT_NE(r.out.find("\"*IDN?\" ended by LF with EOI"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status byte 0x10 (MAV)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output waiting (28 bytes): \"GPBUS SIM,DMM 100,SIM05,1.0\\n\""), std::string::npos) << r.out;
}

TEST(GpbusTool, StatusBitsByNameAndTheExitStatus) {
  const Result r = Gpbus({"transmit", "XYZ 0007 LISTEN 'A'"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "status 0x15 (bad token, mode error, no keyword)\n");
}

TEST(GpbusTool, BenchFilePicksAnotherBench) {
  const std::string file = TempPath("gpbus-bench");
  {
    std::ofstream f(file);
    f << "board 0 plain port=0x2B8\ninstrument slow 5 holdoff_ms=10\n";
  }
  Result r = Gpbus({"--bench", file, "--report", "transmit", kIdn}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("simulated bench (" + file + ")"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("SLOW 300"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DMM 100"), std::string::npos) << r.out;
  // A bad file: one line with the file, the line and the problem, exit 2.
  const std::pair<const char*, const char*> bad[] = {
      {"board 0 plain port=0x2B8\ninstrument toaster 5\n",
       ":2: unknown instrument kind \"toaster\" (known: meter, block, slow, silent, loopback)\n"},
      {"board 0 plain port=0x2B8\ndevice 6\n  reply \"VOLT\" \"1\"\n", ":3: reply: \"VOLT\" is no query (no '?')\n"},
  };
  for (const auto& [text, error] : bad) {
    {
      std::ofstream f(file);
      f << text;
    }
    r = Gpbus({"--bench", file, "transmit", kIdn}, kNoDriver);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, "gpbus: " + file + error);
    EXPECT_EQ(r.out, "");
  }
  std::remove(file.c_str());
  r = Gpbus({"--bench", file, "transmit", kIdn}, kNoDriver);
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_EQ(r.err, "gpbus: " + file + ": cannot read the bench file: No such file or directory\n");
}

// Files that would leave every command waiting its whole time-out are
// refused before the bench starts, and a binary file's bytes are escaped.
TEST(GpbusTool, BenchFilesThatCannotServeAreRefused) {
  const std::string file = TempPath("gpbus-bad-bench");
  const std::string dir = TempPath("gpbus-bench-dir");
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const struct {
    std::string path, text, error;
  } cases[] = {
      {dir, "", dir + ": a directory, not a bench file\n"},
      {file, "instrument meter 5\n", file + ": no board 0: give it a line, e.g. board 0 plain port=0x2B8\n"},
      {file, "board 0 plain port=0x2B8\ninstrument meter 5\ninstrument slow 5\n",
       file + ":3: address 5 is taken on cable 0 (line 2)\n"},
      {file, "board 0 plain port=0x2B8\nboard 1 plain port=0x300\ninstrument meter 5 board=1\ndevice 5 board=1\n",
       file + ":4: address 5 is taken on cable 1 (line 3)\n"},
      {file, "board 0 plain port=0x2B8\n\x01\x1b[2J\n",
       file + ":2: unknown item '\\x01\\x1B[2J' (known: board, instrument, device)\n"},
  };
  for (const auto& c : cases) {
    if (c.path == file) std::ofstream(file, std::ios::binary) << c.text;
    const Result r = Gpbus({"--bench", c.path, "srq"}, kNoDriver);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, "gpbus: " + c.error);
    EXPECT_EQ(r.out, "");
  }
  // The same device address on two cables is two devices.
  std::ofstream(file) << "board 0 plain port=0x2B8\nboard 1 plain port=0x300\ninstrument meter 5\n"
                         "instrument meter 5 board=1\n";
  EXPECT_EQ(Gpbus({"--bench", file, "srq"}, kNoDriver).exit_status, 0);
  std::remove(file.c_str());
  std::remove(dir.c_str());
}

// --report: the start-up probes' accesses no register answered are named
// as such, apart from any the command made.
TEST(GpbusTool, TheReportToldStartUpProbesApart) {
  const Result r = Gpbus({"--report", "query", "5", "*IDN?"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nstart-up probes (the library's tests of the board; no register answered, as expected): "
                       "board 0: aux 0x53"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("during the command"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nno register answered"), std::string::npos) << r.out;
}

TEST(GpbusTool, VcdWritesTheBusLinesOrFailsBeforeTheCommand) {
  const std::string file = TempPath("gpbus-capture.vcd");
  Result r = Gpbus({"--vcd", file, "query", "5", "*IDN?"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string dump = ReadFile(file);
  std::remove(file.c_str());
  EXPECT_EQ(dump.rfind("$version gpbus simulated bus $end\n", 0), 0u) << dump.substr(0, 200);
  EXPECT_NE(dump.find("$var wire 1 * DAV $end"), std::string::npos);

  r = Gpbus({"--vcd", "/nonexistent/dir/x.vcd", "--trace", "transmit", kIdn}, kNoDriver);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "gpbus: cannot write /nonexistent/dir/x.vcd: No such file or directory\n");
  EXPECT_EQ(r.out, "") << "nothing ran";
}

TEST(GpbusTool, ARunningDriverIsUsedAndKeepsTheBench) {
  const std::string socket = TempPath("gpbus-tool.sock");
  std::remove(socket.c_str());
  sim::Daemon daemon;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
  const Result r = Gpbus({"transmit", kIdn}, socket);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no bench of its own";
  std::string report;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadReport, &report));
  EXPECT_NE(report.find("\"*IDN?\" ended by LF with EOI"), std::string::npos) << report;
  EXPECT_NE(report.find("status byte 0x10 (MAV)"), std::string::npos) << report;
  sim::StopDaemon(&daemon);
}

// ---- the message exchange commands

TEST(GpbusTool, QueryPrintsTheMetersIdentification) {
  const Result r = Gpbus({"--trace", "query", "5", "*IDN?"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\"GPBUS SIM,DMM 100,SIM05,1.0\\n\" (28 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n",
                       0),
            0u)
      << r.out;
  // The send, then the read: the board listener, the device talker, the
  // answer with END on its LF, the device untalked.
  EXPECT_NE(r.out.find("ATN 25 LAD 5\nATN 55 TAD 21\nDAB 2A '*'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DAB 0A END\nATN 3F UNL\nATN 5F UNT\nATN 35 LAD 21\nATN 45 TAD 5\nDAB 47 'G'\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 33), "DAB 0A END\nATN 5F UNT\nATN 3F UNL\n") << r.out;
}

// The README's main job is this command, and it shows what the command prints.
TEST(GpbusTool, TheReadmesCommandPrintsWhatTheReadmeShows) {
  std::ifstream f(GPB_README_PATH);
  std::stringstream text;
  text << f.rdbuf();
  const std::string readme = text.str();
  const std::string command = "```sh\nscripts/gpbus.sh query 5 \"*IDN?\"\n```\n";
  const std::size_t at = readme.find(command);
  ASSERT_NE(at, std::string::npos) << "the README's command";
  const std::size_t shown = readme.find("```\n", at + command.size());
  ASSERT_NE(shown, std::string::npos);
  const std::size_t end = readme.find("```\n", shown + 4);
  ASSERT_NE(end, std::string::npos);
  const Result r = Gpbus({"query", "5", "*IDN?"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, readme.substr(shown + 4, end - shown - 4));
}

// The fenced blocks of a Markdown text, each with its info word ("sh",
// "c", "" for none).
std::vector<std::pair<std::string, std::string>> FencedBlocks(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> blocks;
  std::size_t at = 0;
  while ((at = text.find("```", at)) != std::string::npos) {
    const std::size_t info_end = text.find('\n', at);
    const std::size_t end = text.find("\n```", info_end);
    if (info_end == std::string::npos || end == std::string::npos) break;
    blocks.push_back({text.substr(at + 3, info_end - at - 3), text.substr(info_end + 1, end + 1 - info_end - 1)});
    at = text.find('\n', end + 1);
    if (at == std::string::npos) break;
  }
  return blocks;
}

// The README's and the docs' examples, run as printed in the order the
// pages give them, after the README's commands: the simulated bench started
// as a service (its socket a private one here, through GPBUS_PORTDEV, as
// the README says for a user without root), in a folder of the test's own
// that has the source tree's folders and the build at build/host.
class Examples {
 public:
  Examples() {
    work_ = TempPath("gpbus-examples");
    std::system(("rm -rf '" + work_ + "'").c_str());
    const std::string bin = std::string(GPB_TOOL_PATH).substr(0, std::string(GPB_TOOL_PATH).rfind('/'));
    const std::string build = bin.substr(0, bin.rfind('/'));
    std::string make = "mkdir -p '" + work_ + "/build' '" + work_ + "/tmp' '" + work_ + "/run' && ln -s '" + build +
                       "' '" + work_ + "/build/host'";
    for (const char* folder : {"sim", "include", "python", "examples", "docs", "scripts"}) {
      make += " && ln -s '" + std::string(GPB_SOURCE_DIR) + "/" + folder + "' '" + work_ + "/" + folder + "'";
    }
    ok_ = std::system(make.c_str()) == 0;
    env_ = {{"GPBUS_PORTDEV", work_ + "/run/ZanPortDev"}, {"TMPDIR", work_ + "/tmp"},
            {"XDG_STATE_HOME", work_ + "/tmp"}, {"PATH", bin + ":/usr/bin:/bin"}};  // a Debian user's PATH
  }
  ~Examples() {
    for (const int pid : services_) {
      const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      kill(pid, SIGTERM);
      pollfd p{ended, POLLIN, 0};
      if (ended >= 0) poll(&p, 1, 30000);  // a guard against a hang only
      if (ended >= 0) close(ended);
    }
    std::system(("rm -rf '" + work_ + "'").c_str());
  }
  bool ok() const { return ok_; }
  const std::string& socket() const { return env_[0].second; }
  void Save(const std::string& name, const std::string& text) { std::ofstream(work_ + "/" + name) << text; }
  Result Run(const std::string& line) {
    Result r = RunProgram("/bin/sh", {"-c", "cd " + Quote(work_) + " && " + line}, env_, "/dev/null", "example");
    // A service started here is stopped at the end.
    const std::regex served("gpbus-portd: serving .* \\(process ([0-9]+); kill [0-9]+ stops it\\)");
    std::smatch m;
    if (std::regex_search(r.out, m, served)) services_.push_back(std::stoi(m[1]));
    return r;
  }

 private:
  std::string work_;
  bool ok_ = false;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<int> services_;
};

// The command of a line of an sh block, without its comment; the exit
// status its comment gives ("(exit 1)"), else 0.
std::string CommandOf(const std::string& line, int* exit_status) {
  const std::size_t comment = line.find("  #");
  *exit_status = 0;
  if (comment != std::string::npos) {
    const std::size_t at = line.find("(exit ", comment);
    if (at != std::string::npos) *exit_status = std::atoi(line.c_str() + at + 6);
  }
  std::string command = line.substr(0, comment);
  while (!command.empty() && command.back() == ' ') command.pop_back();
  return command;
}

TEST(GpbusTool, TheExamplesOfTheReadmeAndTheDocsRunAsPrinted) {
  Examples examples;
  ASSERT_TRUE(examples.ok());
  const bool sanitized = !std::string(GPB_SANITIZE).empty();  // Python and C programs need the runtime
  const bool python = !sanitized && std::system("/usr/bin/python3 -c 'import pyvisa' 2>/dev/null") == 0;
  const std::string served = "gpbus-portd: serving /run/gpbus/ZanPortDev (process 4242; kill 4242 stops it)\n";
  const std::string bench_line = "gpbus: no port driver; running on the simulated bench (";
  // What some commands print, where the page says it in words.
  const std::pair<const char*, const char*> prints[] = {
      {"cc idn.c ", "GPBUS SIM,DMM 100,SIM05,1.0\n"},
      {"python3 idn.py", "GPBUS SIM,DMM 100,SIM05,1.0\n"},
  };
  int examples_run = 0;
  for (const char* page : {"README.md", "docs/gpbus.md", "docs/command-language.md", "docs/bench-files.md",
                           "docs/simulated-bench.md"}) {
    const std::string text = ReadFile(std::string(GPB_SOURCE_DIR) + "/" + page);
    ASSERT_FALSE(text.empty()) << page;
    const auto blocks = FencedBlocks(text);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const auto& [info, block] = blocks[k];
      // The programs the README saves, and the files the docs name.
      if (info == "c") examples.Save("idn.c", block);
      if (info == "python") examples.Save("idn.py", block);
      if (info.rfind("file ", 0) == 0) examples.Save(info.substr(5), block);
      std::istringstream lines(block);
      std::vector<std::string> all;
      for (std::string line; std::getline(lines, line);) all.push_back(line);
      for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        if (info == "sh" && !line.empty() && line[0] != '#') {
          int want_exit = 0;
          std::string command = CommandOf(line, &want_exit);
          // The session, the test command and the builds run elsewhere
          // (the session through a terminal, the rest as steps of their own).
          if (command == "scripts/gpbus.sh" || command == "scripts/test.sh" || command == "scripts/bundle.sh" ||
              command.rfind("cmake ", 0) == 0 || command.rfind("sigrok-cli ", 0) == 0) {
            continue;
          }
          const bool needs_python = command.find("python") != std::string::npos;
          if ((needs_python && !python) || (sanitized && command.rfind("cc ", 0) == 0)) continue;
          // The README's main command once built.
          if (command.rfind("scripts/gpbus.sh ", 0) == 0) command = "build/host/bin/gpbus" + command.substr(16);
          const Result r = examples.Run(command);
          EXPECT_EQ(r.exit_status, want_exit) << page << ": " << line << "\n" << r.out << r.err;
          ++examples_run;
          for (const auto& [head, out] : prints) {
            if (command.rfind(head, 0) == 0) {
              EXPECT_EQ(r.out, out) << page << ": " << line;
            }
          }
          // An output block right after a block of one command shows what it prints.
          const bool one_command = all.size() == 1;
          if (one_command && k + 1 < blocks.size() && blocks[k + 1].first.empty()) {
            std::string out = r.out;
            if (command.find("gpbus-portd") != std::string::npos) {
              out = std::regex_replace(out, std::regex("serving " + examples.socket() + " \\(process [0-9]+; kill [0-9]+"),
                                       "serving /run/gpbus/ZanPortDev (process 4242; kill 4242");
            }
            EXPECT_EQ(out, blocks[k + 1].second) << page << ": " << line;
          }
          continue;
        }
        if (info != "console" || line.rfind("$ gpbus ", 0) != 0) continue;
        std::string shown;
        std::size_t j = i + 1;
        for (; j < all.size() && all[j].rfind("$ ", 0) != 0 && all[j].rfind("gpbus (board", 0) != 0; ++j) {
          shown += all[j] + "\n";
        }
        const Result r = examples.Run(line.substr(2));
        std::string err = r.err;
        if (err.rfind(bench_line, 0) == 0) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(r.out + err, shown) << page << ": " << line;
        ++examples_run;
        i = j - 1;
      }
    }
  }
  EXPECT_GE(examples_run, sanitized ? 25 : 30);  // the C and Python ones need a plain build
}

TEST(GpbusTool, ReceivedBytesThatAreNotPrintableAreShownEscaped) {
  const Result r = Gpbus({"query", "7", "DATA:SIZE 3;DATA?"}, kNoDriver);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "\"#13\\x00\\x01\\x02\\n\" (7 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n");
}

TEST(GpbusTool, MessageCommandsCheckTheirArguments) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"send", "31", "X"}, "bad address '31'"},
      {{"send", "5", "A\\q"}, "bad escape"},
      {{"enter", "5", "many"}, "bad count 'many'"},
      {{"query", "5"}, "expected: query ADDR TEXT [MAX]"},
      {{"query", "-1", "x"}, "bad address '-1': an address is not negative"},
      {{"spoll"}, "expected: spoll ADDR"},
      {{"trigger"}, "expected: trigger ADDR..."},
      {{"clear", "31"}, "bad address '31'"},
      {{"timeout", "4294967295"}, "bad time-out '4294967295'"},
  };
  for (const auto& c : cases) {
    const Result r = Gpbus(c.args, kNoDriver);
    EXPECT_EQ(r.exit_status, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Commands of several runs on one bench: a request raised by one run is
// polled by the next.
TEST(GpbusTool, ServiceRequestsAcrossRunsOnOneBench) {
  const std::string socket = TempPath("gpbus-srq.sock");
  std::remove(socket.c_str());
  sim::Daemon daemon;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
  } steps[] = {
      {{"srq"}, 0, "SRQ not asserted\n"},
      {{"send", "5", "*SRE 16;*IDN?"}, 0, "status 0x00 (ok)\n"},
      {{"srq"}, 0, "SRQ asserted\n"},
      {{"wait-srq", "5"}, 0, "poll byte 0x50 (service requested)\nstatus 0x00 (ok)\n"},
      {{"spoll", "5"}, 0, "poll byte 0x10\nstatus 0x00 (ok)\n"},
      {{"enter", "5"}, 0, "\"GPBUS SIM,DMM 100,SIM05,1.0\\n\" (28 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n"},
      {{"ppoll"}, 0, "parallel poll 0x00 (no line)\n"},
  };
  for (const auto& s : steps) {
    const Result r = Gpbus(s.args, socket);
    EXPECT_EQ(r.exit_status, s.exit_status) << s.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << s.args[0];
  }
  sim::StopDaemon(&daemon);
}

}  // namespace
}  // namespace gpbus::test

namespace gpbus::test {
namespace {

// A bench file and a directory with a ZAN488.INI, removed afterwards.
class GpbusSettingsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_file = TempPath("gpbus-bench");
    std::ofstream(bench_file) << "board 0 plain port=0x2B8\n"
                                 "board 1 plain port=0x300 reported=no  # configured in ZAN488.INI\n"
                                 "instrument meter 5\n";
    windir = TempPath("gpbus-windir");
    ASSERT_EQ(std::system(("mkdir -p '" + windir + "'").c_str()), 0);
    std::ofstream(windir + "/ZAN488.INI") << "[GPIB1]\nIO=0x300\nCLOCK=20\nTIMEOUT=3000\n";
  }
  void TearDown() override {
    std::remove((windir + "/ZAN488.INI").c_str());
    std::remove(windir.c_str());
    std::remove(bench_file.c_str());
  }
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--bench", bench_file});
    return Gpbus(args, kNoDriver, windir);
  }
  std::string bench_file;
  std::string windir;
};

TEST_F(GpbusSettingsTool, SettingsShowABoardConfiguredByTheSettingsFile) {
  const Result r = Run({"--board", "1", "settings"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "board 1: native, port 0x300, spacing 1, clock 20 MHz, not listed by the port driver\n"
            "time-out: 3000 ms\n"
            "end of string: input \"\\n\" (0x0A), output \"\\n\" (0x0A)\n"
            "hardware: FIFO chip no, extension block no\n"
            "modes: extended off, source delay off, attention mode 0, DMA channel 0\n");
  // The clock reaches the chip when the board is brought up.
  const Result probe = Run({"--board", "1", "--report", "probe"});
  EXPECT_EQ(probe.exit_status, 0) << probe.err;
  EXPECT_EQ(probe.out.rfind("board 1: a plain board (a controller chip) (1)\n", 0), 0u) << probe.out;
  EXPECT_NE(probe.out.find("board 1: controller in charge, ATN held, own address 21, clock 20 MHz"), std::string::npos)
      << probe.out;
}

TEST_F(GpbusSettingsTool, ABoardTheLibraryDoesNotKnowIsAOneLineError) {
  for (const char* board : {"2", "3"}) {
    const Result r = Run({"--board", board, "settings"});
    EXPECT_EQ(r.exit_status, 4) << board;
    EXPECT_EQ(r.out, "");
    const std::string error = r.err.substr(r.err.find('\n') + 1);  // after the bench's line
    EXPECT_EQ(error, std::string("gpbus: no board ") + board +
                         ": the port driver lists none there and ZAN488.INI configures none\n");
  }
}

TEST_F(GpbusSettingsTool, CommandsOfTheSettingsAndTheBus) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string out;  // the start of standard output
  };
  const std::vector<Case> cases = {
      {{"timeout", "1"}, 0, "time-out 2 ms (the library's shortest; timeout none waits longest)\n"},
      {{"timeout", "none"}, 0, "time-out none (4294967295 ms, the longest the library waits: about 49 days)\n"},
      {{"eos", "in", "\\r"}, 0, "input end of string \"\\r\" (0x0D)\n"},
      {{"eos", "in", "59"}, 0, "input end of string \";\" (0x3B)\n"},
      {{"eos", "out", "\\r", "\\n"}, 0, "output end of string \"\\r\" (0x0D) then \"\\n\" (0x0A)\n"},
      {{"eos", "out", "\\n"}, 0, "output end of string \"\\n\" (0x0A)\n"},
      {{"feature", "100"}, 0, "696\n"},
      {{"--board", "1", "feature", "204"}, 0, "1\n"},
      // One trace per cable: board 1 has its own.
      {{"--trace", "ren", "on"}, 0, "REN on\n# cable 0\nIFC\nREN on\n"},
      {{"--trace", "cmd", "3F", "0x5f"}, 0, "status 0x00 (ok)\n# cable 0\nIFC\nATN 3F UNL\nATN 5F UNT\n"},
      {{"atn", "off"}, 0, "status 0x00 (ok)\n"},
      {{"probe"}, 0, "board 0: a plain board (a controller chip) (1)\n"},
      {{"probe", "5"}, 0,
       "listener at 5: not tested (a plain board cannot see listeners; scan serial-polls instead)\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    u64 held_us = 0;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(WithoutIfcLength(r.out, &held_us), c.out) << c.args[0];
  }
  const std::vector<std::vector<std::string>> bad = {
      {"eos", "in", "AB"}, {"eos", "sideways", "A"}, {"eos", "in", "A", "B"}, {"ren", "maybe"},
      {"cmd", "3G"}, {"cmd", "100"}, {"probe", "31"}, {"timeout", "-1"}, {"feature", "x"},
  };
  for (const auto& args : bad) {
    const Result r = Run(args);
    EXPECT_EQ(r.exit_status, 2) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("gpbus: "), std::string::npos);
  }
}

// probe and settings bring the board up first: they agree on what it has.
TEST_F(GpbusSettingsTool, ProbeAndSettingsShowTheBoardBroughtUp) {
  const struct {
    const char* kind;
    const char* probe;
    const char* hardware;
  } cases[] = {
      {"plain", "board 0: a plain board (a controller chip) (1)\n", "hardware: FIFO chip no, extension block no\n"},
      {"fifo", "board 0: a FIFO board (a controller chip with a FIFO) (1)\n",
       "hardware: FIFO chip yes, extension block no\n"},
      {"extended", "board 0: an extended board (3)\n", "hardware: FIFO chip no, extension block yes\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(bench_file) << "board 0 " << c.kind << " port=0x2B8\ninstrument meter 5\n";
    EXPECT_EQ(Run({"probe"}).out, c.probe) << c.kind;
    EXPECT_NE(Run({"settings"}).out.find(c.hardware), std::string::npos) << c.kind;
  }
}

TEST_F(GpbusSettingsTool, ListenerProbeOnAFifoBoard) {
  std::ofstream(bench_file) << "board 0 fifo port=0x2B8\ninstrument meter 5\n";
  Result r = Run({"scan"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "listeners at: 5\n");
  r = Run({"probe", "5"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "listener at 5: present\n");
  r = Run({"probe", "12"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "listener at 12: none\n");
}

}  // namespace
}  // namespace gpbus::test

namespace gpbus::test {
namespace {

// A driver that takes connections and never answers (a socket that listens
// and accepts nothing; a gpbus-portd stopped with SIGSTOP): the tool's own
// check of the driver is bounded by the run's time-out, and the run ends
// with the reason, never waiting for ever.
TEST(GpbusTool, ADriverThatDoesNotAnswerEndsTheRunWithinItsTimeOut) {
  const std::string silent = TempPath("gpbus-silent.sock");
  const int listener = ListenWithoutAnswering(silent);
  ASSERT_GE(listener, 0);

  const std::string stopped = TempPath("gpbus-stopped.sock");
  std::remove(stopped.c_str());
  sim::Daemon daemon;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, stopped, "", &daemon, &error)) << error;
  ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);

  for (const std::string& portdev : {silent, stopped}) {
    const Result r = Gpbus({"--timeout", "300", "srq"}, portdev);
    EXPECT_EQ(r.exit_status, 3) << portdev << ": " << r.err;
    EXPECT_EQ(r.err, "gpbus: the port driver at " + portdev +
                         " takes connections but did not answer within 300 ms (stopped, or stuck?); --timeout MS "
                         "sets how long to wait\n");
    EXPECT_EQ(r.out, "");
  }
  kill(daemon.pid, SIGCONT);
  sim::StopDaemon(&daemon);
  close(listener);
  std::remove(silent.c_str());
}

// A run ended by a signal in the middle of a wait leaves nothing behind: its
// private bench's folder goes with it, also when the run is killed outright
// (its gpbus-portd, stopped by its starter's death, removes the folder).
TEST(GpbusTool, ASignalEndsTheRunAndTheBenchLeavesNothingBehind) {
  const std::string tmp = TempPath("gpbus-signals");
  ASSERT_EQ(std::system(("rm -rf '" + tmp + "' && mkdir -p '" + tmp + "'").c_str()), 0);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    int out = -1;
    const int pid = StartWithOutput(GPB_TOOL_PATH, {"--calls", "--timeout", "none", "enter", "9"},
                                    {{"TMPDIR", tmp}, {"GPBUS_PORTDEV", kNoDriver}}, &out);
    ASSERT_GT(pid, 0);
    // The read is under way once its addressing is done.
    std::string seen;
    ASSERT_TRUE(ReadUntilLine(out, "ieee488_outp(5, 0x94)", &seen)) << seen;
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_DELETE), 0);
    ASSERT_EQ(kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number << ": " << status;
    // The folder goes at the run's end, or (killed outright) at its bench's.
    for (;;) {
      bool empty = true;
      if (DIR* d = opendir(tmp.c_str())) {
        while (dirent* e = readdir(d)) empty &= std::string(e->d_name) == "." || std::string(e->d_name) == "..";
        closedir(d);
      }
      if (empty) break;
      pollfd p{watch, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1) << "the private folder stays after signal " << signal_number;
      char events[4096];
      ASSERT_GT(read(watch, events, sizeof events), 0);
    }
    close(watch);
    close(out);
  }
  std::system(("rm -rf '" + tmp + "'").c_str());
}

}  // namespace
}  // namespace gpbus::test

namespace gpbus::test {
namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// On a driver other programs use too, --trace and --vcd show this run's
// part of the bench's history alone: the same command run twice more shows
// the same, not a history that grows.
TEST(GpbusTool, TraceAndVcdOnASharedDriverShowThisRunsPartAlone) {
  const std::string socket = TempPath("gpbus-shared-trace.sock");
  std::remove(socket.c_str());
  sim::Daemon daemon;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
  ASSERT_EQ(Gpbus({"query", "5", "*IDN?"}, socket).exit_status, 0);  // the history a run finds
  std::string traces[2], dumps[2];
  for (int i = 0; i < 2; ++i) {
    const std::string vcd = TempPath("gpbus-shared-" + std::to_string(i) + ".vcd");
    const Result r = Gpbus({"--trace", "--vcd", vcd, "query", "5", "*IDN?"}, socket);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    traces[i] = r.out;
    dumps[i] = ReadFile(vcd);
    std::remove(vcd.c_str());
  }
  for (const std::string& t : traces) {
    EXPECT_EQ(Count(t, "DAB 2A '*'"), 1u) << "one query's send: " << t;
    EXPECT_EQ(Count(t, "DAB 47 'G'"), 1u) << "one answer: " << t;
  }
  u64 held_us = 0;
  EXPECT_EQ(WithoutIfcLength(traces[0], &held_us), WithoutIfcLength(traces[1], &held_us));
  EXPECT_EQ(Count(dumps[0], "\n#"), Count(dumps[1], "\n#")) << "as many changes in each run's dump";
  EXPECT_GT(Count(dumps[0], "\n#"), 10u);
  sim::StopDaemon(&daemon);
}

}  // namespace
}  // namespace gpbus::test
