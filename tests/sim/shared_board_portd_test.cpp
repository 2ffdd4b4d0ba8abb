// Two processes on one board through one gpbus-portd, on each kind of
// board: this one transmits in a loop while other processes open the library. Nothing this one sends
// is lost or cut into, and no chip reset of theirs reaches the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>

#include "frame/library.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/child_process.h"

namespace gpbus::test {
namespace {

// The data bytes of a bus trace, in order ("DAB 41 'A'", "DAB 0A END").
std::string DataBytes(const std::string& trace) {
  std::istringstream lines(trace);
  std::string line;
  std::string bytes;
  while (std::getline(lines, line)) {
    if (line.rfind("DAB ", 0) == 0) bytes += static_cast<char>(std::stoi(line.substr(4, 2), nullptr, 16));
  }
  return bytes;
}

// "chip resets N" of the board's chip in the bench's report; -1 when absent.
int ChipResets(const std::string& report) {
  const std::string key = "chip resets ";
  const std::size_t at = report.find(key);
  return at == std::string::npos ? -1 : std::atoi(report.c_str() + at + key.size());
}

// Board 0 of each kind, the meter at 5 on its cable; "" is the default bench.
struct BenchKind {
  const char* name;
  const char* layout;
};
void PrintTo(const BenchKind& kind, std::ostream* out) { *out << kind.name; }

const BenchKind kBenches[] = {
    {"Plain", ""},
    {"Fifo", "board 0 fifo port=0x2B8\ninstrument meter 5\n"},
    {"Extended", "board 0 extended port=0x2B8\ninstrument meter 5\n"},
};

class SharedBoardPortdTest : public ::testing::TestWithParam<BenchKind> {
 protected:
  void SetUp() override {
    socket = TempPath("gpbus-shared.sock");
    std::remove(socket.c_str());
    std::string bench_file;
    if (GetParam().layout[0] != '\0') {
      bench_file = TempPath("gpbus-shared.bench");
      if (std::FILE* f = std::fopen(bench_file.c_str(), "w")) {
        std::fputs(GetParam().layout, f);
        std::fclose(f);
      }
    }
    std::string error;
    ASSERT_TRUE(sim::StartDaemon(GPB_PORTD_PATH, socket, bench_file, &daemon, &error)) << error;
    if (!bench_file.empty()) std::remove(bench_file.c_str());
    setenv("GPBUS_PORTDEV", socket.c_str(), 1);
    ResetLibraryState();
  }
  void TearDown() override {
    ResetLibraryState();
    if (daemon.pid > 0) sim::StopDaemon(&daemon);
  }
  std::string Report() {
    std::string text;
    EXPECT_TRUE(sim::ReadSimText(socket, sim::kSimReadReport, &text));
    return text;
  }
  std::string socket;
  sim::Daemon daemon;
};

TEST_P(SharedBoardPortdTest, AnotherProcessOpeningWhileThisOneTransfersTakesNothingFromIt) {
  constexpr int kOpeners = 4;
  constexpr int kTransmitsAfterEachOpen = 3;
  ieee488_initialize(21, 0);
  const int resets = ChipResets(Report());
  ASSERT_GT(resets, 0) << Report();
  ASSERT_TRUE(sim::ClearSimTrace(socket));

  std::string sent;
  int seq = 0;
  for (int opener = 0; opener < kOpeners; ++opener) {
    const std::string opened = TempPath("gpbus-opened-" + std::to_string(opener));
    std::remove(opened.c_str());
    ASSERT_EQ(RunSelf({"--open", opened}, false), 0);
    // Transmits run back to back until the other process has opened, and a few more.
    for (int after = 0, n = 0; after < kTransmitsAfterEachOpen && n < 100000; ++n) {
      const std::string message = "VAL " + std::to_string(++seq);
      const std::string text = "MTA LISTEN 5 DATA '" + message + "' END";
      u32 status = 0xDEAD;
      ASSERT_EQ(ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status), 0u)
          << "transmit " << seq << " while process " << opener << " opened";
      sent += message + "\n";
      if (FileExists(opened)) ++after;
    }
    WaitForChildren();
    std::remove(opened.c_str());
  }

  std::string trace;
  ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimReadTrace, &trace));
  EXPECT_EQ(DataBytes(trace), sent) << "every byte once, in order";
  const std::string report = Report();
  EXPECT_EQ(ChipResets(report), resets) << "a chip reset reached the board\n" << report;
  EXPECT_EQ(report.find("in reset"), std::string::npos) << report;
  EXPECT_NE(report.find("controller in charge"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Boards, SharedBoardPortdTest, ::testing::ValuesIn(kBenches),
                         [](const ::testing::TestParamInfo<BenchKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gpbus::test
