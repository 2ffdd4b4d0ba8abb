// gpbus-portd: one simulated bench for several processes, requests of
// different boards served at once, a clear failure when it cannot serve its
// socket, and a clean stop on SIGTERM, also with connections open.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/driver_protocol.h"
#include "chip7210/registers.h"

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "port/portdev_wire.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/child_process.h"
#include "support/own_portd.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class PortdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = TempPath("gpbus-portd.sock");
    std::remove(socket.c_str());
    std::string error;
    ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error)) << error;
    setenv("GPBUS_PORTDEV", socket.c_str(), 1);
    ResetLibraryState();
  }
  void TearDown() override {
    ResetLibraryState();
    if (daemon.pid > 0) sim::StopDaemon(&daemon);
  }
  std::string socket;
  sim::Daemon daemon;
};

TEST_F(PortdTest, ProcessesShareOneBench) {
  // One process writes the chip's address 1, another reads it back (each
  // process's opening probes address 0, not address 1).
  ASSERT_EQ(RunSelf({"--outp", "6", "139"}), 0);
  EXPECT_EQ(RunSelf({"--inp", "7"}), 11);
  EnsureOpen();
  EXPECT_EQ(g_boards[0].port_base, 0x2B8) << "the driver reports the bench's board";
  EXPECT_EQ(ieee488_inp(7), 11u);
  ieee488_initialize(21, 0);
  std::string trace;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadTrace, &trace));
  u64 held_us = 0;
  EXPECT_EQ(WithoutIfcLength(trace, &held_us), "IFC\n") << trace;
  EXPECT_GE(held_us, 2000u) << "IFC held at least 2 ms";
  std::string report;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadReport, &report));
  EXPECT_NE(report.find("controller in charge"), std::string::npos) << report;
  ASSERT_TRUE(sim::ClearSimTrace(socket));
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadTrace, &trace));
  EXPECT_EQ(trace, "");
}

// A text of the sim's requests read as a client that opens a connection
// for every chunk reads it.
std::string ReadChunkByConnection(const std::string& path, u32 code) {
  std::string text;
  for (;;) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "no connection";
    }
    unsigned char message[sizeof(portdev::RequestHeader) + 4];
    const portdev::RequestHeader header{code, 4, portdev::kMaxPayload};
    const u32 offset = static_cast<u32>(text.size());
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + sizeof header, &offset, 4);
    send(fd, message, sizeof message, MSG_NOSIGNAL);
    unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
    const ssize_t got = recv(fd, answer, sizeof answer, 0);
    close(fd);
    if (got <= static_cast<ssize_t>(sizeof(portdev::ReplyHeader))) return text;
    text.append(reinterpret_cast<const char*>(answer) + sizeof(portdev::ReplyHeader),
                static_cast<std::size_t>(got) - sizeof(portdev::ReplyHeader));
  }
}

TEST_F(PortdTest, ATraceLongerThanAChunkReadsWholeEveryWayAndTakingItClearsIt) {
  const std::string text = "MTA LISTEN 5 DATA '*CLS' END";
  u32 status = 0;
  for (int i = 0; i < 40; ++i) ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status);
  std::string read;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadTrace, &read));
  ASSERT_GT(read.size(), 2 * portdev::kMaxPayload);
  EXPECT_EQ(ReadChunkByConnection(socket, sim::kSimReadTrace), read);
  std::string taken;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimTakeTrace, &taken));
  EXPECT_EQ(taken, read);
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadTrace, &read));
  EXPECT_EQ(read, "") << "taking the trace cleared it";
}

TEST_F(PortdTest, SecondDaemonOnTheSameSocketFailsClearly) {
  const std::string log = TempPath("gpbus-portd.err");
  const std::string command =
      std::string(GPB_PORTD_PATH) + " --socket " + socket + " 2>" + log;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::FILE* f = std::fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  std::fgets(line, sizeof line, f);
  std::fclose(f);
  std::remove(log.c_str());
  EXPECT_EQ(std::string(line), "gpbus-portd: cannot serve " + socket +
                                   ": a port driver (another gpbus-portd?) already serves it; stop that one first\n");
  EXPECT_EQ(RunSelf({"--inp", "6"}), 0x14) << "the first daemon still serves (address 0 as the probe left it)";
}

// A daemon removes only its own socket file when it stops: when the path
// has since been given to a successor (the file was removed and another
// daemon bound it), the successor keeps its socket and goes on serving.
TEST_F(PortdTest, AStoppingDaemonLeavesItsSuccessorsSocket) {
  ASSERT_EQ(std::remove(socket.c_str()), 0);
  sim::Daemon successor;
  std::string error;
  ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, "", &successor, &error)) << error;
  EXPECT_EQ(sim::StopDaemon(&daemon), 0);
  EXPECT_TRUE(Exists(socket)) << "the successor's socket";
  EXPECT_TRUE(sim::SocketAnswers(socket));
  EXPECT_EQ(sim::StopDaemon(&successor), 0);
  EXPECT_FALSE(Exists(socket));
}

TEST_F(PortdTest, StopsCleanlyOnSigterm) {
  EXPECT_EQ(sim::StopDaemon(&daemon), 0);
  EXPECT_FALSE(Exists(socket));
}

// A connection to the daemon of its own, speaking the socket's messages.
struct Link {
  explicit Link(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Link() {
    if (fd >= 0) close(fd);
  }
  // A register access: the board the record names and the offset from its
  // base; the byte read (or 0 for a write), -1 when no answer came.
  int Port(u32 code, u32 board, i32 offset, u32 value = 0) {
    const sim::driver::PortRecord record{board, offset, value};
    const bool read = code == sim::driver::kPortIn8;
    unsigned char message[sizeof(portdev::RequestHeader) + sizeof record];
    const portdev::RequestHeader header{code, sizeof record, read ? 1u : 0u};
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + sizeof header, &record, sizeof record);
    if (send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) return -1;
    unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
    const ssize_t got = recv(fd, answer, sizeof answer, 0);
    portdev::ReplyHeader reply{};
    if (got < static_cast<ssize_t>(sizeof reply)) return -1;
    std::memcpy(&reply, answer, sizeof reply);
    if (reply.ok == 0 || got != static_cast<ssize_t>(sizeof reply + reply.returned)) return -1;
    return read ? answer[sizeof reply] : 0;
  }
  // True when the daemon has closed the connection.
  bool Ended() {
    unsigned char byte = 0;
    return recv(fd, &byte, 1, 0) == 0;
  }
  int fd = -1;
};

// Each board's thread writes its chip's address register and reads it back,
// on a connection of its own, while other threads reach the same chips
// through the other board's record (its offset spans the two bases), read
// ports where no register answers, and read the report. Every board must
// read back exactly what it wrote, and the daemon must end cleanly (under
// ThreadSanitizer a race of its threads makes the exit status nonzero).
TEST(PortdBoardsAtOnce, EachBoardGetsItsOwnWhileOthersReachItsPorts) {
  constexpr u16 kBase[2] = {0x2B8, 0x300};
  constexpr u16 kNoRegister[2] = {0x1000, 0x1001};  // no board answers there
  constexpr int kRounds = 500;
  OwnPortd portd;
  std::string error;
  ASSERT_TRUE(portd.Start("gpbus-at-once", "board 0 plain port=0x2B8\nboard 1 plain port=0x300\n", &error))
      << error;
  using sim::driver::kPortIn8;
  using sim::driver::kPortOut8;
  int wrong[2] = {0, 0};
  int unanswered[2] = {0, 0};
  std::atomic<int> working{4};
  std::vector<std::thread> threads;
  for (u32 b = 0; b < 2; ++b) {
    threads.emplace_back([&, b] {
      Link link(portd.socket);
      for (int i = 0; i < kRounds; ++i) {
        const u32 value = static_cast<u32>(i * 3 + static_cast<int>(b) * 11) & 0x1F;  // address 0's bits
        if (link.Port(kPortOut8, b, sim::chip::kAdr, value) != 0) ++wrong[b];
        if (link.Port(kPortIn8, b, sim::chip::kAdr0) != static_cast<int>(value)) ++wrong[b];
      }
      --working;
    });
    threads.emplace_back([&, b] {
      Link link(portd.socket);
      const u32 other = 1 - b;
      for (int i = 0; i < kRounds; ++i) {
        if (link.Port(kPortIn8, other, kBase[b] - kBase[other] + sim::chip::kAdsr) < 0) ++unanswered[b];
        if (link.Port(kPortIn8, other, kNoRegister[b] - kBase[other]) != 0xFF) ++unanswered[b];
      }
      --working;
    });
  }
  int reports = 0;
  std::string report;
  while (working > 0 || reports == 0) {
    if (!sim::ReadSimText(portd.socket, sim::kSimReadReport, &report)) {
      ADD_FAILURE() << "the report did not come";
      break;
    }
    ++reports;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  EXPECT_EQ(unanswered[0], 0);
  EXPECT_EQ(unanswered[1], 0);
  ASSERT_TRUE(sim::ReadSimText(portd.socket, sim::kSimReadReport, &report));
  EXPECT_NE(report.find("in 0x1000"), std::string::npos) << report;
  EXPECT_NE(report.find("in 0x1001"), std::string::npos) << report;
  EXPECT_EQ(sim::StopDaemon(&portd.daemon), 0);
}

// A stop ends the connections still open: one that has been served, one
// that never sent a request; the daemon does not wait for their clients.
// The idle one connects first: connections are taken in turn, so once the
// other is answered both have been taken.
TEST(PortdBoardsAtOnce, StopsCleanlyWithConnectionsOpen) {
  OwnPortd portd;
  std::string error;
  ASSERT_TRUE(portd.Start("gpbus-stop-open", "", &error)) << error;
  Link idle(portd.socket);
  Link served(portd.socket);
  ASSERT_EQ(served.Port(sim::driver::kPortIn8, 0, sim::chip::kAdr0), 0);
  EXPECT_EQ(sim::StopDaemon(&portd.daemon), 0);
  EXPECT_TRUE(served.Ended());
  EXPECT_TRUE(idle.Ended());
  EXPECT_FALSE(Exists(portd.socket));
}

// The process's end as an event: a descriptor that becomes readable when
// the process pid (not a child of this one) has ended.
int ProcessEnd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// gpbus-portd --detach serves the library's socket ($GPBUS_PORTDEV here,
// a path of the test's own) in the background: the command returns once
// the socket answers, with the daemon's process id; the socket's folder is
// made when missing, and SIGTERM stops the daemon and removes its socket.
TEST(PortdDetach, ServesTheDefaultSocketInTheBackground) {
  const std::string folder = TempPath("gpbus-detach");
  const std::string socket = folder + "/ZanPortDev";
  std::system(("rm -rf '" + folder + "'").c_str());
  const std::string out = TempPath("gpbus-detach.out");
  const std::string command = "GPBUS_PORTDEV='" + socket + "' " + GPB_PORTD_PATH + " --detach >" + out;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512] = {};
  std::fgets(line, sizeof line, f);
  std::fclose(f);
  std::remove(out.c_str());
  int pid = 0, again = 0;
  const std::string head = "gpbus-portd: serving " + socket + " (process ";
  ASSERT_EQ(std::string(line).rfind(head, 0), 0u) << line;
  ASSERT_EQ(std::sscanf(line + head.size(), "%d; kill %d stops it)", &pid, &again), 2) << line;
  EXPECT_EQ(pid, again);
  EXPECT_TRUE(sim::SocketAnswers(socket)) << "it answers as soon as the command returned";
  const int ended = ProcessEnd(pid);
  ASSERT_GE(ended, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  pollfd p{ended, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 30000), 1) << "ended";
  close(ended);
  EXPECT_FALSE(Exists(socket));
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(PortdArguments, HelpTellsTheOptions) {
  const std::string out = TempPath("gpbus-portd-help");
  const int status = std::system((std::string(GPB_PORTD_PATH) + " --help >" + out).c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  std::remove(out.c_str());
  EXPECT_EQ(text.rfind("usage: gpbus-portd [--socket PATH] [--bench FILE] [--detach] [--trace-lines N]\n", 0), 0u) << text;
  for (const char* option : {"--socket PATH", "--bench FILE", "--detach", "--help", "/run/gpbus/ZanPortDev"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

TEST(PortdArguments, BadCommandLineAndBadBench) {
  const std::string program = GPB_PORTD_PATH;
  int status = std::system((program + " --frobnicate 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string bench = TempPath("gpbus-bad.bench");
  if (std::FILE* f = std::fopen(bench.c_str(), "w")) {
    std::fputs("board 0 plain port=0x2B8\ninstrument toaster 5\n", f);
    std::fclose(f);
  }
  status = std::system((program + " --socket " + TempPath("x.sock") + " --bench " + bench + " 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::remove(bench.c_str());
}

}  // namespace
}  // namespace gpbus::test
