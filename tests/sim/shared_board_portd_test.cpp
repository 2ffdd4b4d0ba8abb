// Two processes on one board through one gpbus-portd, on each kind of
// board: this one brings the board up and transmits in a loop while other
// processes open the library, or run their first operations on the board.
// Nothing this one sends is lost or cut into, no chip reset or IFC of theirs
// reaches the board, and the later process's operations work on the board as
// this one brought it up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "platform/platform.h"
#include "support/board_lock_name.h"
#include "support/child_process.h"
#include "support/own_portd.h"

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

// Board 0 of each kind, the meter at 5 and an echoing instrument at 8 on its cable.
struct BenchKind {
  const char* name;
  const char* layout;
};
void PrintTo(const BenchKind& kind, std::ostream* out) { *out << kind.name; }

const BenchKind kBenches[] = {
    {"Plain", "board 0 plain port=0x2B8\ninstrument meter 5\ninstrument slow 8 holdoff_ms=0\n"},
    {"Fifo", "board 0 fifo port=0x2B8\ninstrument meter 5\ninstrument slow 8 holdoff_ms=0\n"},
    {"Extended", "board 0 extended port=0x2B8\ninstrument meter 5\ninstrument slow 8 holdoff_ms=0\n"},
};
constexpr int kEcho = 8;

// What board 0's bring-up leaves that its operations go by.
std::string BroughtUpState() {
  const BoardState& b = g_boards[0];
  return "has_fifo " + std::to_string(b.has_fifo) + " ext_present " + std::to_string(b.ext_present) +
         " ext_enabled " + std::to_string(b.ext_enabled) + " ext_control " + std::to_string(b.ext_control) +
         " fifo_depth " + std::to_string(b.fifo_depth) + " fifo_limit " + std::to_string(b.fifo_limit);
}

u32 Commands(const std::string& text) {
  u32 status = 0xDEAD;
  return ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &status);
}

// --first-operations RESULT: on board 0, which another process has brought
// up, a query (the process's first operation), then a block write and a block
// read, each addressed and moved under the board's lock; writes the board's
// state after the query and what each operation gave to RESULT.
int FirstOperationsMode(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ostringstream out;
  ieee488_boardselect(0);
  u32 status = 0xDEAD;
  u32 result = ieee488_send(kEcho, "ECHO? QB", 8, &status);
  char answer[32] = {};
  u32 count = 0;
  result |= ieee488_enter(answer, sizeof answer, &count, kEcho, &status);
  out << "state " << BroughtUpState() << "\n";
  out << "query " << result << " '" << std::string(answer, count) << "'\n";

  platform::LockHandle lock = platform::LockOpen(BoardLock(0).c_str());
  if (platform::LockWait(lock, 30000) != platform::LockWaitResult::kObtained) return 3;
  result = Commands("UNL MTA LISTEN " + std::to_string(kEcho));
  const u8 block[] = {'T', 'B', '\n'};
  result |= ieee488_tarray(block, sizeof block, 1, &status);
  out << "tarray " << result << "\n";
  result = ieee488_send(kEcho, "ECHO? RB", 8, &status);
  result |= Commands("UNL MLA TALK " + std::to_string(kEcho));
  u8 read[32] = {};
  count = 0;
  result |= ieee488_rarray(read, sizeof read, &count, &status) & ~GPBUS_STATUS_END;
  result |= Commands("UNT UNL");
  out << "rarray " << result << " '" << std::string(reinterpret_cast<const char*>(read), count) << "'\n";
  platform::LockRelease(lock);
  platform::LockClose(lock);

  std::ofstream(argv[2]) << out.str();
  return 0;
}
const ChildMode kFirstOperationsMode("--first-operations", FirstOperationsMode);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of the data bytes, "\n" ending each, split by whether they are
// this process's ("VAL n") or another's.
void SplitLines(const std::string& bytes, std::string* ours, std::string* theirs) {
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) (line.rfind("VAL ", 0) == 0 ? *ours : *theirs) += line + "\n";
}

int IfcPulses(const std::string& trace) {
  std::istringstream lines(trace);
  std::string line;
  int pulses = 0;
  while (std::getline(lines, line)) pulses += line.rfind("IFC ", 0) == 0;
  return pulses;
}

class SharedBoardPortdTest : public ::testing::TestWithParam<BenchKind> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(portd.Start("gpbus-shared", GetParam().layout, &error)) << error;
    socket = portd.socket;
  }
  void TearDown() override {
    ResetLibraryState();
    portd.Stop();
  }
  // Takes the trace that has grown since the last take: the bench keeps only
  // its latest lines, and under load this process's loop can outrun them.
  void TakeTrace() {
    std::string text;
    ASSERT_TRUE(sim::ReadSimText(socket, sim::kSimTakeTrace, &text));
    trace += text;
  }
  std::string Report() {
    std::string text;
    EXPECT_TRUE(sim::ReadSimText(socket, sim::kSimReadReport, &text));
    return text;
  }
  OwnPortd portd;
  std::string socket;
  std::string trace;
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
      if (n % 256 == 255) TakeTrace();
    }
    WaitForChildren();
    std::remove(opened.c_str());
  }

  TakeTrace();
  EXPECT_EQ(DataBytes(trace), sent) << "every byte once, in order";
  const std::string report = Report();
  EXPECT_EQ(ChipResets(report), resets) << "a chip reset reached the board\n" << report;
  EXPECT_EQ(report.find("in reset"), std::string::npos) << report;
  EXPECT_NE(report.find("controller in charge"), std::string::npos) << report;
}

TEST_P(SharedBoardPortdTest, AnotherProcessesFirstOperationsTakeTheBoardAsThisOneBroughtItUp) {
  ieee488_initialize(21, 0);
  const std::string brought_up = BroughtUpState();
  const int resets = ChipResets(Report());
  ASSERT_GT(resets, 0) << Report();
  ASSERT_TRUE(sim::ClearSimTrace(socket));

  const std::string result = TempPath("gpbus-first-operations");
  std::remove(result.c_str());
  ASSERT_EQ(RunSelf({"--first-operations", result}, false), 0);
  std::string sent;
  int seq = 0;
  for (int after = 0, n = 0; after < 3 && n < 100000; ++n) {
    const std::string message = "VAL " + std::to_string(++seq);
    // UNL first: the other process's query is two calls, and its instrument,
    // still listening between them, would take this message as a new one.
    const u32 status = Commands("UNL MTA LISTEN 5 DATA '" + message + "' END");
    EXPECT_EQ(status, 0u) << "transmit " << seq;
    if (status != 0) break;
    sent += message + "\n";
    if (FileExists(result)) ++after;
    if (n % 256 == 255) TakeTrace();
  }
  WaitForChildren();  // never left running into the next test
  const std::string theirs_reported = ReadFile(result);
  std::remove(result.c_str());

  EXPECT_EQ(theirs_reported, "state " + brought_up +
                                 "\n"
                                 "query 0 'QB'\n"
                                 "tarray 0\n"
                                 "rarray 0 'RB\n'\n");
  TakeTrace();
  std::string ours;
  std::string theirs;
  SplitLines(DataBytes(trace), &ours, &theirs);
  EXPECT_EQ(ours, sent) << "every byte once, in order";
  EXPECT_EQ(theirs, "ECHO? QB\nQB\nTB\nECHO? RB\nRB\n");
  EXPECT_EQ(IfcPulses(trace), 0) << trace;
  const std::string report = Report();
  EXPECT_EQ(ChipResets(report), resets) << "a chip reset reached the board\n" << report;
  EXPECT_EQ(report.find("in reset"), std::string::npos) << report;
  EXPECT_NE(report.find("controller in charge"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Boards, SharedBoardPortdTest, ::testing::ValuesIn(kBenches),
                         [](const ::testing::TestParamInfo<BenchKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gpbus::test
