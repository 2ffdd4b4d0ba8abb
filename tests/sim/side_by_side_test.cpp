// Programs side by side, each on a port driver of its own: they share
// nothing, so none waits for another's board lock or takes another's
// bring-up. gpbus commands that start a private bench each answer when
// started together, and while another driver's board 0 is held; a process
// that brought a board up as non-controller changes nothing for a process
// on another driver, and on its own driver the next process's first
// operation brings the board up as system controller.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "portd/portd_client.h"
#include "support/board_lock_name.h"
#include "support/child_process.h"
#include "support/run_program.h"

namespace gpbus::test {
namespace {

constexpr char kMeterAnswer[] = "GPBUS SIM,DMM 100,SIM05,1.0";

void Touch(const std::string& path) {
  if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// Waits for a file another process creates; false after two minutes (a hang).
bool AwaitFile(const std::string& path) {
  for (int waited = 0; waited < 120000 && !FileExists(path); waited += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return FileExists(path);
}

// --bring-up-and-hold LEVEL HOLD MARKER RELEASE: on the driver at
// $GPBUS_PORTDEV, brings board 0 up at LEVEL, and with HOLD 1 takes its lock
// as an application holding the board does; creates MARKER and waits until
// RELEASE exists, the library open throughout.
int BringUpAndHoldMode(int argc, char** argv) {
  if (argc != 6) return 2;
  ieee488_initialize(21, std::atoi(argv[2]));
  platform::LockHandle lock = nullptr;
  if (std::atoi(argv[3]) != 0) {
    lock = platform::LockOpen(BoardLock(0).c_str());
    if (platform::LockWait(lock, 10000) != platform::LockWaitResult::kObtained) return 3;
  }
  Touch(argv[4]);
  if (!AwaitFile(argv[5])) return 4;
  if (lock != nullptr) {
    platform::LockRelease(lock);
    platform::LockClose(lock);
  }
  return 0;
}
const ChildMode kBringUpAndHoldMode("--bring-up-and-hold", BringUpAndHoldMode);

// A gpbus-portd of the test's own on the default bench (the meter at 5).
struct Driver {
  explicit Driver(const std::string& stem) : socket(TempPath(stem)) {
    std::remove(socket.c_str());
    std::string error;
    started = sim::StartDaemon(GPB_PORTD_PATH, socket, "", &daemon, &error);
    EXPECT_TRUE(started) << error;
  }
  ~Driver() {
    if (daemon.pid > 0) sim::StopDaemon(&daemon);
  }
  std::string socket;
  sim::Daemon daemon;
  bool started = false;
};

// Another process on driver holds board 0 (brought up at level, its lock held
// or not) while body runs.
template <typename Body>
void WhileAnotherProcessHoldsBoard0(const Driver& driver, int level, bool hold_lock, Body body) {
  const std::string marker = TempPath("gpbus-held"), release = TempPath("gpbus-release");
  std::remove(marker.c_str());
  std::remove(release.c_str());
  setenv("GPBUS_PORTDEV", driver.socket.c_str(), 1);
  ASSERT_EQ(RunSelf({"--bring-up-and-hold", std::to_string(level), hold_lock ? "1" : "0", marker, release}, false), 0);
  const bool held = AwaitFile(marker);
  if (held) body();
  Touch(release);
  WaitForChildren();
  std::remove(marker.c_str());
  std::remove(release.c_str());
  EXPECT_TRUE(held) << "the other process never brought board 0 up";
}

// gpbus query 5 "*IDN?" as the README runs it: no driver answers, so it
// starts a private bench. stem names its files apart from the others'.
Result QueryOnPrivateBench(const std::string& stem) {
  return RunProgram(GPB_TOOL_PATH, {"query", "5", "*IDN?"}, {{"GPBUS_PORTDEV", TempPath(stem + "-no-driver")}}, "",
                    stem);
}

TEST(SideBySideTest, ThreeQueriesOnPrivateBenchesStartedTogetherAllAnswer) {
  constexpr int kRuns = 3;
  std::vector<Result> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([i, &results] { results[i] = QueryOnPrivateBench("gpbus-together-" + std::to_string(i)); });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].exit_status, 0) << "run " << i << ": " << results[i].err;
    EXPECT_NE(results[i].out.find(kMeterAnswer), std::string::npos) << "run " << i << ": " << results[i].out;
  }
}

TEST(SideBySideTest, AQueryOnAPrivateBenchAnswersWhileAnotherDriversBoardIsHeld) {
  const Driver other("gpbus-other-driver.sock");
  ASSERT_TRUE(other.started);
  WhileAnotherProcessHoldsBoard0(other, 0, true, [] {
    const Result r = QueryOnPrivateBench("gpbus-beside-held");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(kMeterAnswer), std::string::npos) << r.out;
  });
}

// This process's first operation, a query of the meter, while another
// process keeps board 0 as non-controller, on this driver or another.
TEST(SideBySideTest, ABoardBroughtUpAsNonControllerIsNotTakenAsTheFirstOperationsBringUp) {
  struct Case {
    const char* name;
    int level;
    bool same_driver;
  };
  const Case cases[] = {{"not controller, other driver", 2, false},
                        {"not controller, same driver", 2, true},
                        {"control without IFC, same driver", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Driver theirs("gpbus-theirs.sock");
    const Driver ours("gpbus-ours.sock");
    ASSERT_TRUE(theirs.started && ours.started);
    WhileAnotherProcessHoldsBoard0(theirs, c.level, false, [&] {
      setenv("GPBUS_PORTDEV", (c.same_driver ? theirs : ours).socket.c_str(), 1);
      ResetLibraryState();
      u32 status = 0xDEAD;
      EXPECT_EQ(ieee488_send(5, "*IDN?", 5, &status), 0u);
      char answer[64] = {};
      u32 count = 0;
      EXPECT_EQ(ieee488_enter(answer, sizeof answer, &count, 5, &status), 0u);
      EXPECT_EQ(std::string(answer, count), kMeterAnswer);
      ResetLibraryState();
    });
  }
}

}  // namespace
}  // namespace gpbus::test
