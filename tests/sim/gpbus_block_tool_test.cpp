// gpbus write-block and read-block as a user runs them, on a running
// gpbus-portd whose bench keeps what the device heard between commands:
// a plain board, a FIFO board and an extended board.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/child_process.h"
#include "support/run_program.h"

namespace gpbus::test {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Runs gpbus with GPBUS_PORTDEV set to portdev, standard input from the
// file input when one is named.
Result Gpbus(const std::vector<std::string>& args, const std::string& portdev, const std::string& input = "") {
  return RunProgram(GPB_TOOL_PATH, args, {{"GPBUS_PORTDEV", portdev}}, input);
}

class BlockToolTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    socket = TempPath("gpbus-block.sock");
    bench_file = TempPath("gpbus-block-bench");
    WriteFile(bench_file, std::string("board 0 ") + GetParam() + " port=0x2B8\ninstrument block 7\n");
    std::string error;
    ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, bench_file, &daemon, &error)) << error;
  }
  void TearDown() override {
    sim::StopDaemon(&daemon);
    std::remove(bench_file.c_str());
  }
  std::string Report() {
    std::string report;
    EXPECT_TRUE(sim::ReadSimText(socket, sim::kSimReadReport, &report));
    return report;
  }

  std::string socket;
  std::string bench_file;
  sim::Daemon daemon;
};

TEST_P(BlockToolTest, AFileToTheDeviceAndItsAnswerBack) {
  const std::string in = TempPath("gpbus-block-in");
  std::string message = "DATA #3300";
  for (int i = 0; i < 300; ++i) message += static_cast<char>(255 - i % 256);
  WriteFile(in, message);
  Result r = Gpbus({"write-block", "7", in}, socket);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "status 0x00 (ok)\n");
  EXPECT_NE(r.err.find("310 bytes"), std::string::npos) << r.err;
  EXPECT_NE(Report().find("last block received 300 bytes"), std::string::npos) << Report();

  r = Gpbus({"transmit", "MTA LISTEN 7 DATA 'DATA:SIZE 5000;DATA?' END"}, socket);
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const std::string out = TempPath("gpbus-block-out");
  r = Gpbus({"read-block", "7", "9000", out}, socket);
  EXPECT_EQ(r.exit_status, 0) << "END ends the read as the message ends: " << r.out;
  EXPECT_EQ(r.out, "status 0x20 (END)\n");
  std::string expected = "#45000";
  for (int i = 0; i < 5000; ++i) expected += static_cast<char>(i % 256);
  expected += '\n';
  EXPECT_TRUE(ReadFile(out) == expected) << ReadFile(out).size() << " bytes";
  EXPECT_NE(r.err.find("5007 bytes"), std::string::npos) << r.err;
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// A plain file framed as the block device's DATA block, and the device's
// size limit.
TEST_P(BlockToolTest, APlainFileFramedAsABlock) {
  const std::string in = TempPath("gpbus-block-plain");
  WriteFile(in, std::string(1000, 'x'));
  Result r = Gpbus({"write-block", "7", in, "DATA "}, socket);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress bar off a terminal";
  r = Gpbus({"query", "7", "DATA:COUNT?;*ESR?"}, socket);
  EXPECT_EQ(r.out, "\"1000;128\\n\" (9 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n")
      << "taken; power-on alone: " << r.err;
  // The same bytes unframed are no program message: a command error.
  r = Gpbus({"write-block", "7", in}, socket);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  r = Gpbus({"query", "7", "*ESR?"}, socket);
  EXPECT_EQ(r.out, "\"32\\n\" (3 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n");
  // A size beyond 1 MiB is refused (an execution error); the size stays.
  r = Gpbus({"query", "7", "DATA:SIZE 2000000;*ESR?;DATA:SIZE?"}, socket);
  EXPECT_EQ(r.out, "\"16;1024\\n\" (8 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n");
  std::remove(in.c_str());
}

TEST_P(BlockToolTest, StandardInputAndOutput) {
  const std::string in = TempPath("gpbus-block-stdin");
  WriteFile(in, "DATA:SIZE 3;DATA?\n");
  Result r = Gpbus({"write-block", "7", "-", "--board", "0"}, socket, in);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = Gpbus({"read-block", "7", "100", "-"}, socket);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("#13\x00\x01\x02\n", 7)) << "the data alone on standard output";
  EXPECT_NE(r.err.find("status 0x20 (END)"), std::string::npos) << r.err;
  std::remove(in.c_str());
}

TEST_P(BlockToolTest, BadArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"write-block", "31", "-"},
      {"write-block", "7", "/nonexistent/file"},
      {"read-block", "7", "0", "-"},
      {"read-block", "7", "x", "-"},
      {"read-block", "7", "10", "/nonexistent/dir/file"},
      {"read-block", "7", "10"},
  };
  for (const auto& args : bad) {
    const Result r = Gpbus(args, socket);
    EXPECT_EQ(r.exit_status, 2) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_EQ(r.err.rfind("gpbus: ", 0), 0u) << r.err;
  }
}

// read-block holds the board from its addressing to its last piece, so no
// other program's call comes between them: while it waits for the device,
// another program's hold of the board is refused; once the run is gone
// (ended by a signal in the middle of its read), the next caller is served.
TEST_P(BlockToolTest, ABlockCommandHoldsTheBoardAcrossItsCalls) {
  // This program opens the library first, so that only the hold below waits.
  setenv("GPBUS_PORTDEV", socket.c_str(), 1);
  ResetLibraryState();
  ieee488_boardselect(0);
  ieee488_settimeout(100);
  const std::string file = TempPath("gpbus-block-held");
  // The device has no block asked for: the read waits its whole time-out.
  int out = -1;
  const int pid = StartWithOutput(GPB_TOOL_PATH, {"--calls", "--timeout", "600000", "read-block", "7", "100", file},
                                  {{"GPBUS_PORTDEV", socket}}, &out);
  ASSERT_GT(pid, 0);
  std::string seen;
  ASSERT_TRUE(ReadUntilLine(out, "ieee488_transmit(\"UNL MLA TALK 7\"", &seen)) << seen;
  EXPECT_NE(seen.find("ieee488_lockboard(0) -> 0"), std::string::npos) << seen;
  EXPECT_EQ(ieee488_lockboard(0), 8u) << "the board is gpbus's for the whole command";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out);
  EXPECT_EQ(ieee488_lockboard(0), 0u) << "the next caller is served";
  ieee488_unlockboard(0);
  ResetLibraryState();
  const Result r = Gpbus({"query", "7", "DATA:SIZE?"}, socket);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "\"1024\\n\" (5 bytes, ended by end-of-string \\n)\nstatus 0x20 (END)\n");
  std::remove(file.c_str());
}

// write-block too: the hold is taken before the addressing and given back
// after the last piece.
TEST_P(BlockToolTest, WriteBlockHoldsTheBoardFromAddressingToTheLastPiece) {
  const std::string in = TempPath("gpbus-block-pieces");
  WriteFile(in, std::string(10000, 'x'));
  const Result r = Gpbus({"--calls", "write-block", "7", in, "DATA "}, socket);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::size_t hold = r.out.find("ieee488_lockboard(0) -> 0");
  const std::size_t addressing = r.out.find("ieee488_transmit(\"UNL MTA LISTEN 7\"");
  // 10,000 bytes after "DATA #510000": two pieces of 4096 and the last of 1820, with END.
  const std::size_t last = r.out.rfind("ieee488_tarray(bytes, 1820, 1, &status)");
  const std::size_t release = r.out.find("ieee488_unlockboard(0)");
  ASSERT_NE(hold, std::string::npos) << r.out;
  EXPECT_LT(hold, addressing) << r.out;
  EXPECT_LT(addressing, last) << r.out;
  EXPECT_NE(last, std::string::npos) << r.out;
  EXPECT_LT(last, release) << r.out;
  EXPECT_NE(release, std::string::npos) << r.out;
  std::remove(in.c_str());
}

INSTANTIATE_TEST_SUITE_P(Boards, BlockToolTest, ::testing::Values("plain", "fifo", "extended"));

}  // namespace
}  // namespace gpbus::test
