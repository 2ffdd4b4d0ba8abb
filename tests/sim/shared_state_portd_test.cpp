// What is known of a board is shared by the programs on one gpbus-portd,
// and no program's end, nor the driver's restart, leaves a board wedged or
// two programs on it at once: a program that returns from main holding a
// board, or with a thread in a call; a hold or a thread's hold across a
// driver restart; a holder killed mid-operation whose abandoned lock the
// next program takes without a bus operation; the driver named by another
// path, or its socket touched; a driver path too long for a socket.
// Processes end on events (a marker file, the bench trace showing a call
// under way, a process's exit), never on a window of time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/board_lock_name.h"
#include "support/child_process.h"
#include "support/identify.h"
#include "support/own_portd.h"
#include "support/settings_file.h"

namespace gpbus::test {
namespace {

constexpr char kIdn[] = "GPBUS SIM,DMM 100,SIM05,1.0";
constexpr int kMeter = 5;
constexpr int kSilent = 9;
constexpr int kBlockDevice = 7;  // on board 1
constexpr u32 kTimeoutMs = 1000;
constexpr int kHangMs = 60000;  // a guard against a hang, never a time a test waits for

constexpr char kBench[] =
    "board 0 plain port=0x2B8\n"
    "board 1 fifo port=0x300\n"
    "instrument meter 5\n"
    "instrument silent 9\n"
    "instrument meter 5 board=1\n"
    "instrument block 7 board=1 size=65536\n";

std::string Query(int board) {
  ieee488_boardselect(board);
  return Identify(kMeter);
}

// The first call after the driver went away fails at once (its link is
// found broken by its first request); the next connects again.
std::string QueryAfterRestart(int board) {
  const std::string first = Query(board);
  return first == kIdn ? first : Query(board);
}

bool WaitForFile(const std::string& path) {
  for (int waited = 0; waited < kHangMs && !FileExists(path); waited += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return FileExists(path);
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Touch(const std::string& path) {
  if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// Runs program with args and returns its pid.
pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// ---- child modes ----------------------------------------------------------------

// --read-block: a block read from the FIFO board (board 1) of 64 KiB, until
// the process is killed in it: the board's block registers are paged in
// and receiving, the device addressed to talk.
int ReadBlockMode(int, char**) {
  ieee488_boardselect(1);
  ieee488_settimeout(600000);
  u32 status = 0;
  if (ieee488_send(kBlockDevice, "DATA?", 5, &status) != 0) return 3;
  const std::string talk = "UNL UNT TALK " + std::to_string(kBlockDevice) + " MLA";
  if (ieee488_transmit(talk.c_str(), static_cast<u32>(talk.size()), &status) != 0) return 3;
  std::vector<u8> buffer(70000);
  u32 count = 0;
  ieee488_rarray(buffer.data(), static_cast<u32>(buffer.size()), &count, &status);
  return 1;  // not reached: the process is killed in the read
}
const ChildMode kReadBlock("--read-block", ReadBlockMode);

// --lock-unlock: takes board 1 through ieee488_lockboard and lets it go,
// with no bus operation between.
int LockUnlockMode(int, char**) {
  ieee488_boardselect(1);
  ieee488_settimeout(kTimeoutMs);
  if (ieee488_lockboard(1) != 0) return 3;
  ieee488_unlockboard(1);
  return 0;
}
const ChildMode kLockUnlock("--lock-unlock", LockUnlockMode);

// --lock-name FILE: the name board 0's lock has for this process, into FILE.
int LockNameMode(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ofstream(argv[2]) << BoardLock(0);
  return 0;
}
const ChildMode kLockName("--lock-name", LockNameMode);

// ---- the tests -----------------------------------------------------------------------

class SharedStatePortdTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPortd(); }
  void StartPortd() {
    std::string error;
    ASSERT_TRUE(portd.Start("gpbus-shared-state", kBench, &error)) << error;
    for (int b = 0; b < 2; ++b) {
      ieee488_boardselect(b);
      ieee488_settimeout(kTimeoutMs);
    }
  }
  // The same path, a new daemon: the running library keeps its state.
  void RestartPortd() {
    portd.Stop();
    std::string error;
    ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, portd.socket, WriteBench(), &portd.daemon, &error)) << error;
  }
  std::string WriteBench() {
    bench_file = TempPath("gpbus-shared-state.bench");
    std::ofstream(bench_file) << kBench;
    return bench_file;
  }
  // Waits until board 0's cable shows line: a call of another process under way.
  bool TraceShows(const std::string& line) {
    for (int waited = 0; waited < kHangMs; waited += 2) {
      std::string text;
      if (sim::ReadSimText(portd.socket, sim::kSimTakeTrace, &text) && text.find(line) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void TearDown() override {
    ResetLibraryState();
    portd.Stop();
    if (!bench_file.empty()) std::remove(bench_file.c_str());
  }

  OwnPortd portd;
  std::string bench_file;
};

// A program on the shipped library that returns from main holding board 0,
// or with a thread in a read on it: the next program is served (the first
// takes the lock at once; the second finds it abandoned and brings the
// board up first).
TEST_F(SharedStatePortdTest, AProgramThatReturnsFromMainHoldingABoardLetsTheNextOneIn) {
  const std::string marker = TempPath("gpbus-exit-holding");
  std::remove(marker.c_str());
  ASSERT_EQ(WaitExit(Spawn({GPB_EXIT_HOLDING_PATH, "hold", marker})), 0);
  ASSERT_TRUE(FileExists(marker));
  std::remove(marker.c_str());
  {
    platform::LockHandle lock = platform::LockOpen(BoardLock(0).c_str());
    EXPECT_EQ(platform::LockWait(lock, kTimeoutMs), platform::LockWaitResult::kObtained)
        << "the hold ended with the program, as a release";
    platform::LockRelease(lock);
    platform::LockClose(lock);
  }
  EXPECT_EQ(Query(0), kIdn) << "after a program that returned holding the board";

  const std::string go = TempPath("gpbus-exit-go");
  std::remove(go.c_str());
  const pid_t reader = Spawn({GPB_EXIT_HOLDING_PATH, "in-call", std::to_string(kSilent), go});
  ASSERT_TRUE(TraceShows("ATN 49 TAD 9")) << "the reader's call never began";
  Touch(go);
  EXPECT_EQ(WaitExit(reader), 0);
  std::remove(go.c_str());
  EXPECT_EQ(Query(0), kIdn) << "after a program that returned with a thread in a read";
}

// This program holds board 0 across a restart of the driver and uses board
// 1; another program then holds board 1 on the new driver. Board 1's lock
// follows the driver (this program no longer gets it), and operations
// under the hold made on the old driver fail until it is released.
TEST_F(SharedStatePortdTest, AHoldAcrossADriverRestartEndsAsAFailureAndTheOtherBoardsFollowTheDriver) {
  ASSERT_EQ(Query(1), kIdn);
  ASSERT_EQ(ieee488_lockboard(0), 0u);
  RestartPortd();
  EXPECT_EQ(QueryAfterRestart(1), kIdn) << "board 1 on the new driver";

  const std::string marker = TempPath("gpbus-restart-holder");
  const std::string release = TempPath("gpbus-restart-release");
  std::remove(marker.c_str());
  std::remove(release.c_str());
  const pid_t other = StartSelf({"--hold-lock", BoardLock(1), "600000", marker, release});
  ASSERT_TRUE(WaitForFile(marker)) << "the other program never got board 1's lock";
  EXPECT_EQ(ieee488_lockboard(1), 8u) << "another program holds board 1 on this driver";
  EXPECT_NE(Query(1), kIdn);

  EXPECT_NE(Query(0), kIdn) << "under a hold taken on the old driver";
  ieee488_unlockboard(0);
  EXPECT_EQ(QueryAfterRestart(0), kIdn) << "once the old hold is released";

  Touch(release);
  WaitExit(other);
  std::remove(marker.c_str());
  std::remove(release.c_str());
}

// A thread that ends holding board 0 lets it go: another program takes it,
// and after a driver restart this program's board 0 follows the new
// driver's lock.
TEST_F(SharedStatePortdTest, AThreadThatEndsHoldingABoardLetsItGoAndTheLockStillFollowsTheDriver) {
  ASSERT_EQ(Query(0), kIdn);
  u32 held = 8;
  std::thread([&held] { held = ieee488_lockboard(0); }).join();
  ASSERT_EQ(held, 0u);
  platform::LockHandle lock = platform::LockOpen(BoardLock(0).c_str());
  EXPECT_EQ(platform::LockWait(lock, kTimeoutMs), platform::LockWaitResult::kObtained);
  platform::LockRelease(lock);
  platform::LockClose(lock);

  RestartPortd();
  EXPECT_EQ(QueryAfterRestart(0), kIdn);
  const std::string marker = TempPath("gpbus-thread-holder");
  const std::string release = TempPath("gpbus-thread-release");
  std::remove(marker.c_str());
  std::remove(release.c_str());
  const pid_t other = StartSelf({"--hold-lock", BoardLock(0), "600000", marker, release});
  ASSERT_TRUE(WaitForFile(marker));
  EXPECT_EQ(ieee488_lockboard(0), 8u) << "another program holds board 0 on the new driver";
  Touch(release);
  WaitExit(other);
  std::remove(marker.c_str());
  std::remove(release.c_str());
}

// A program killed in the middle of a block read leaves the FIFO board as
// it was then (block registers paged in and receiving); the next program takes
// the abandoned lock and lets it go without a bus operation; a third
// program, attached to the board all along, still starts its next
// operation from a board brought up.
TEST_F(SharedStatePortdTest, AHolderThatDiedIsKnownToEveryProgramUntilABringUp) {
  ASSERT_EQ(Query(1), kIdn);
  const pid_t victim = StartSelf({"--read-block"});
  ASSERT_TRUE(TraceShows("DAB 23 '#'")) << "the block never began";
  kill(victim, SIGKILL);
  WaitExit(victim);
  EXPECT_EQ(RunSelf({"--lock-unlock"}), 0);
  EXPECT_EQ(Query(1), kIdn) << "this program, attached all along";
}

// The same gpbus-portd named by its absolute path, by a relative one and
// by one with a "." in it, and with its socket file touched, is one driver:
// one name for board 0's lock. Started again at the same path, it is another.
TEST_F(SharedStatePortdTest, TheDriverIsKnownByWhatItIsNotByHowItIsNamed) {
  const std::string path = portd.socket;
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string base = path.substr(path.rfind('/') + 1);
  auto name_with = [](const std::string& portdev) {
    setenv("GPBUS_PORTDEV", portdev.c_str(), 1);
    return BoardLock(0);
  };
  const std::string named = name_with(path);
  EXPECT_EQ(name_with(dir + "/./" + base), named);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(name_with(base), named) << "a relative path";
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(name_with(path), named) << "the socket touched";
  RestartPortd();
  EXPECT_NE(name_with(path), named) << "a driver started again";
  setenv("GPBUS_PORTDEV", path.c_str(), 1);
}

// Another program holds both boards' locks (board 1 configured by port, so
// that its read-back probe would need the lock): a program that opens the
// library with ieee488_settimeout(300) waits no longer than that for them,
// and then gets 8 from board 0 within its time-out (waited 10 s a board).
TEST_F(SharedStatePortdTest, OpeningWaitsNoLongerForOtherProgramsLocksThanItsCallAllows) {
  WriteSettings("[GPIB1]\nIO=0x300\n");
  const std::string release = TempPath("gpbus-open-release");
  std::remove(release.c_str());
  std::vector<pid_t> holders;
  for (u32 b = 0; b < 2; ++b) {
    const std::string marker = TempPath("gpbus-open-holder" + std::to_string(b));
    std::remove(marker.c_str());
    holders.push_back(StartSelf({"--hold-lock", BoardLock(b), "600000", marker, release}));
    ASSERT_TRUE(WaitForFile(marker));
    std::remove(marker.c_str());
  }
  ResetLibraryState();
  const auto start = std::chrono::steady_clock::now();
  ieee488_settimeout(300);
  const auto opened_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(opened_ms, 300 + 2000) << "the open waited for the other program's locks";
  u32 status = 0;
  EXPECT_EQ(ieee488_send(kMeter, "*IDN?", 5, &status), 8u) << "board 0 is held";
  Touch(release);
  for (pid_t pid : holders) WaitExit(pid);
  std::remove(release.c_str());
  EXPECT_EQ(Query(0), kIdn);
  RemoveSettings();
  std::printf("faults: another program holding both boards' locks: the open took %lld ms (allowed 300)\n",
              static_cast<long long>(opened_ms));
}

// A driver path too long for a socket's address reaches no driver, and the
// programs that give it share nothing: each names its locks after itself.
TEST_F(SharedStatePortdTest, ADriverPathTooLongForASocketSharesNothing) {
  const std::string saved = std::getenv("GPBUS_PORTDEV");
  setenv("GPBUS_PORTDEV", (std::string(150, 'x') + "/ZanPortDev").c_str(), 1);
  const std::string first = TempPath("gpbus-lock-name-1");
  const std::string second = TempPath("gpbus-lock-name-2");
  EXPECT_EQ(RunSelf({"--lock-name", first}), 0);
  EXPECT_EQ(RunSelf({"--lock-name", second}), 0);
  setenv("GPBUS_PORTDEV", saved.c_str(), 1);
  std::string a, b;
  std::ifstream(first) >> a;
  std::ifstream(second) >> b;
  std::remove(first.c_str());
  std::remove(second.c_str());
  EXPECT_NE(a, "ZAN488MUTEX0");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace gpbus::test
