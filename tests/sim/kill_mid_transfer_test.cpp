// A program killed in the middle of a block receive, on each kind of board,
// through one gpbus-portd: the board is left as the dead program's rarray
// had it (the FIFO chip's block registers paged in and receiving, the
// extended board's engine running, the chip addressed to listen) and its
// lock abandoned. The next program's query must answer, whether it opens
// the library afresh or was attached all along. The kill comes on an event
// (the victim's rarray has made its requests for a while), never after a fixed time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/child_process.h"
#include "support/meter_query.h"
#include "support/own_portd.h"

namespace gpbus::test {
namespace {

constexpr int kMeter = 5;
constexpr int kBlockDevice = 7;
// Long enough that the kill lands inside it (it comes after some 30 requests,
// which move at most 7.5 KiB on the FIFO board). The device is left
// addressed to talk, offering the rest to nobody until the next bring-up's
// IFC: the bench's every register access meets that talker.
constexpr u32 kBlock = 64 * 1024;
constexpr u32 kQueryTimeoutMs = 2000;  // a wedged board shows as a time-out

std::string Query() { return QueryMeter(kMeter); }

// --kill-victim MARKER: brings board 0 up, asks the block device for its
// block, addresses it to talk, creates MARKER and receives the block until
// it is killed.
int VictimMode(int argc, char** argv) {
  if (argc != 3) return 2;
  ieee488_settimeout(600000);
  if (Query() != "+1.234500E+00") return 3;
  u32 status = 0;
  if (ieee488_send(kBlockDevice, "DATA?", 5, &status) != 0) return 4;
  const std::string talk = "UNL MLA TALK " + std::to_string(kBlockDevice);
  ieee488_transmit(talk.c_str(), static_cast<u32>(talk.size()), &status);
  if (std::FILE* marker = std::fopen(argv[2], "w")) std::fclose(marker);
  static u8 buffer[kBlock];
  u32 count = 0;
  ieee488_rarray(buffer, kBlock, &count, &status);
  return 1;  // not reached: killed in the receive
}
const ChildMode kVictimMode("--kill-victim", VictimMode);

struct Trial {
  const char* kind;
  const char* port;
  bool attached;  // this program had the library open all along
};

class KillMidTransferTest : public ::testing::TestWithParam<Trial> {
 protected:
  void SetUp() override {
    char bench[256];
    std::snprintf(bench, sizeof bench, "board 0 %s port=%s\ninstrument meter %d board=0\ninstrument block %d board=0 size=%u\n",
                  GetParam().kind, GetParam().port, kMeter, kBlockDevice, kBlock);
    std::string error;
    ASSERT_TRUE(portd.Start("gpbus-kill", bench, &error)) << error;
    socket = portd.socket;
  }
  void TearDown() override {
    ResetLibraryState();
    portd.Stop();
  }

  OwnPortd portd;
  std::string socket;
};

TEST_P(KillMidTransferTest, TheNextProgramsQueryAnswers) {
  const Trial& trial = GetParam();
  if (trial.attached) {
    ieee488_settimeout(kQueryTimeoutMs);
    ASSERT_EQ(Query(), "+1.234500E+00") << "before";
  }
  const std::string marker = TempPath("gpbus-kill.marker");
  std::remove(marker.c_str());
  const pid_t victim = StartSelf({"--kill-victim", marker});
  ASSERT_GT(victim, 0);
  // In its receive once the marker is there and its requests go on (a
  // block of 64 KiB takes hundreds of requests even on the FIFO board).
  u32 at_marker = 0;
  bool in_receive = false;
  for (;;) {
    int status = 0;
    if (waitpid(victim, &status, WNOHANG) == victim) break;  // it ended by itself: fails below
    u32 now = 0;
    if (!FileExists(marker)) {
      std::this_thread::yield();
      continue;
    }
    if (!sim::ReadSimRequestCount(socket, &now)) break;
    if (at_marker == 0) at_marker = now;
    if (now - at_marker > 30) {
      in_receive = true;
      break;
    }
  }
  ASSERT_TRUE(in_receive) << "the victim never got into its receive";
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  std::remove(marker.c_str());
  if (std::getenv("GPB_KILL_REPORT")) {
    std::string r;
    sim::ReadSimText(socket, sim::kSimReadReport, &r);
    std::printf("after the kill:\n%s", r.c_str());
  }

  ieee488_settimeout(kQueryTimeoutMs);
  EXPECT_EQ(Query(), "+1.234500E+00") << "the first query after the kill";
  EXPECT_EQ(Query(), "+1.234500E+00") << "and the next";
  std::string report;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadReport, &report));
  if (!HasFailure()) {
    std::printf("faults: killed in a %u-byte rarray on the %s board, the next program's query answers (%s)\n", kBlock,
                trial.kind, trial.attached ? "attached all along" : "opened afresh");
  } else {
    std::printf("%s", report.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBoardKind, KillMidTransferTest,
                         ::testing::Values(Trial{"plain", "0x2B8", false}, Trial{"plain", "0x2B8", true},
                                           Trial{"fifo", "0x300", false}, Trial{"fifo", "0x300", true},
                                           Trial{"extended", "0x4000", false}, Trial{"extended", "0x4000", true}),
                         [](const ::testing::TestParamInfo<Trial>& info) {
                           return std::string(info.param.kind) + (info.param.attached ? "Attached" : "Afresh");
                         });

}  // namespace
}  // namespace gpbus::test
