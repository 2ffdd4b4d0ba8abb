// Configuration and board discovery, and the chip probes, against the
// scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "config/discovery.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "support/library_fixture.h"
#include "support/settings_file.h"

namespace gpbus::test {
namespace {

// Ports as a chip shows them: what the test sets, reading back what was
// written where a register reads back, 0xFF where nothing answers.
class PortSpace {
 public:
  explicit PortSpace(ScriptedDevice* device) {
    device->on_request = [this](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code == kCodePortOut8) {
        written_[r.offset] = static_cast<u8>(r.value);
        if (on_write) on_write(r.offset, static_cast<u8>(r.value));
        return 0;
      }
      if (r.code != kCodePortIn8) return std::nullopt;
      u8 value = 0xFF;
      if (auto f = fixed_.find(r.offset); f != fixed_.end()) {
        value = f->second;
      } else if (latches_.count(r.offset) != 0 && written_.count(r.offset) != 0) {
        value = written_[r.offset];
      }
      out[0] = value;
      return 1;
    };
  }
  void Latch(i32 offset) { latches_[offset] = true; }  // reads back what was written
  void Fix(i32 offset, u8 value) { fixed_[offset] = value; }
  void Unfix(i32 offset) { fixed_.erase(offset); }
  std::function<void(i32, u8)> on_write;

 private:
  std::map<i32, bool> latches_;
  std::map<i32, u8> fixed_;
  std::map<i32, u8> written_;
};

class DiscoveryTest : public LibraryTest {
 protected:
  void TearDown() override {
    RemoveSettings();
    LibraryTest::TearDown();
  }
};

TEST_F(DiscoveryTest, TakesTheBoardsTheDriverReports) {
  device->ReportBoard(0, 0x300, 1);
  device->ReportBoard(2, 0x340, 7);
  EnsureOpen();
  EXPECT_EQ(g_boards[0].port_base, 0x300);
  EXPECT_EQ(g_boards[0].driver_id, 1);
  EXPECT_EQ(g_boards[1].port_base, 0);
  EXPECT_EQ(g_boards[1].driver_id, kNoDriverBoard);
  EXPECT_EQ(g_boards[2].port_base, 0x340);
  EXPECT_EQ(g_boards[2].driver_id, 7);
  EXPECT_EQ(g_boards[3].port_base, 0);
  int board_queries = 0;
  for (const DeviceRequest& r : device->Requests()) {
    if (r.code == kCodeBoardBase || r.code == kCodeBoardId) ++board_queries;
  }
  EXPECT_EQ(board_queries, 8);
}

TEST_F(DiscoveryTest, ConfiguredPortThatReadsBackTakesStepAndClock) {
  WriteSettings("[GPIB1]\nIO=0x2E1\nIOSTEP=2\nCLOCK=20\n");
  PortSpace ports(device.get());
  ports.Latch(0x2E1 + 6 * 2);  // discovery runs on board 0, whose base is 0 here
  EnsureOpen();
  EXPECT_EQ(g_boards[1].port_base, 0x2E1);
  EXPECT_EQ(g_boards[1].io_step, 2);
  EXPECT_EQ(g_boards[1].clock, 20);
  EXPECT_EQ(g_boards[0].port_base, 0) << "a board was found, so no fallback";
  EXPECT_EQ(device->AccessTrace(), "R 2ED\nW 2ED 05\nR 2ED\nW 2ED 18\nR 2ED\nW 2ED FF\n");
}

TEST_F(DiscoveryTest, ConfiguredPortThatDoesNotReadBackIsIgnoredWithItsClock) {
  WriteSettings("[GPIB1]\nIO=0x2E1\nIOSTEP=2\nCLOCK=20\n");
  device->ReportBoard(1, 0x300, 1);
  PortSpace ports(device.get());
  EnsureOpen();
  EXPECT_EQ(g_boards[1].port_base, 0x300);
  EXPECT_EQ(g_boards[1].io_step, 1);
  EXPECT_EQ(g_boards[1].clock, 8);
}

TEST_F(DiscoveryTest, TimeoutAppliesToEveryBoard) {
  WriteSettings("[GPIB0]\nTIMEOUT=0x10\n[GPIB3]\nTIMEOUT=250\n");
  EnsureOpen();
  EXPECT_EQ(g_boards[0].timeout_ms, 16u);
  EXPECT_EQ(g_boards[1].timeout_ms, 10000u);
  EXPECT_EQ(g_boards[2].timeout_ms, 10000u);
  EXPECT_EQ(g_boards[3].timeout_ms, 250u) << "a board that does not exist";
}

// The number reader's rules stand (digits wrap at 32 bits, a minus sign
// reads as 0); what they give is then held to what a wait and the unlock's
// busy wait can use.
TEST_F(DiscoveryTest, TimeoutAndDelayAreHeldToWhatTheWaitsCanUse) {
  struct Row {
    const char* timeout;
    u32 timeout_ms;
    const char* delay;
    u32 delay_ms;
  };
  const Row rows[] = {
      {"0", 2, "0", 0},
      {"1", 2, "3", 3},
      {"-5", 2, "-5", 0},
      {"2", 2, "1000", 1000},
      {"2", 2, "10000", 1000},
      {"4294967296", 2, "4294967295", 1000},  // wraps to 0; 49 days
      {"99999999999999999999999", 4135583743u, "0x7FFFFFFF", 1000},
      {"0X", 2, "1001", 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("TIMEOUT=") + row.timeout + " DELAY=" + row.delay);
    ResetLibraryState();
    WriteSettings(std::string("[GPIB0]\nTIMEOUT=") + row.timeout + "\n[CONFIG]\nDELAY=" + row.delay + "\n");
    EnsureOpen();
    EXPECT_EQ(g_boards[0].timeout_ms, row.timeout_ms);
    EXPECT_EQ(g_process.settings.unlock_delay_ms, row.delay_ms);
  }
}

// SRQPOLL is held to a second, as DELAY is; FORCEADDR is taken only where
// its low byte is an address a device may have (1 to 30).
TEST_F(DiscoveryTest, SrqPollAndForcedAddressAreHeldToWhatTheyCanMean) {
  struct Row {
    const char* srq_poll;
    u32 srq_poll_ms;
    const char* force_addr;
    u16 own;
  };
  const Row rows[] = {
      {"10", 10, "5", 5},      {"1000", 1000, "30", 30}, {"60000", 1000, "31", 0},
      {"4294967295", 1000, "4294967295", 0}, {"0", 0, "0x105", 5},  // the low byte
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("SRQPOLL=") + row.srq_poll + " FORCEADDR=" + row.force_addr);
    ResetLibraryState();
    WriteSettings(std::string("[GPIB0]\nFORCEADDR=") + row.force_addr + "\n[CONFIG]\nSRQPOLL=" + row.srq_poll + "\n");
    EnsureOpen();
    EXPECT_EQ(g_process.settings.srq_poll_ms, row.srq_poll_ms);
    EXPECT_EQ(g_boards[0].force_addr, row.own);
  }
}

TEST_F(DiscoveryTest, NothingFoundPutsBoardZeroAtTheDefaultPort) {
  EnsureOpen();
  EXPECT_EQ(g_boards[0].port_base, 0x2B8);
  EXPECT_EQ(g_boards[0].driver_id, kNoDriverBoard);
  for (u32 b = 1; b < kBoardCount; ++b) EXPECT_EQ(g_boards[b].port_base, 0);
}

TEST(DiscoveryWithoutDriver, BoardZeroAtTheDefaultPortAndNoConfiguredBoard) {
  ResetLibraryState();
  WriteSettings("[GPIB1]\nIO=0x300\n");
  EnsureOpen();
  EXPECT_EQ(g_boards[0].port_base, 0x2B8);
  EXPECT_EQ(g_boards[1].port_base, 0) << "the read-back test reads 0 without a driver";
  RemoveSettings();
  ResetLibraryState();
}

TEST_F(DiscoveryTest, ReadsTheBoardAndProcessSettings) {
  WriteSettings(
      "[GPIB2]\nATNMODE=0x1FF\nFORCEADDR=0x10005\nNOFIFO=1\n"
      "[CONFIG]\nDELAY=3\nSRQPOLL=20\nOLDSPOLL=1\nNEWBI=0\n");
  EnsureOpen();
  EXPECT_EQ(g_boards[2].atn_mode, 0xFF);
  EXPECT_EQ(g_boards[2].force_addr, 5);
  EXPECT_EQ(g_boards[2].no_fifo, 1);
  EXPECT_EQ(g_boards[1].atn_mode, 0);
  EXPECT_EQ(g_process.settings.unlock_delay_ms, 3u);
  EXPECT_EQ(g_process.settings.srq_poll_ms, 20u);
  EXPECT_EQ(g_process.settings.old_spoll, 1);
  EXPECT_EQ(g_process.settings.new_bi, 0u);
}

TEST_F(DiscoveryTest, DiscoveryRunsOncePerProcess) {
  device->ReportBoard(0, 0x300, 1);
  EnsureOpen();
  device->Clear();
  DiscoverBoards(0);
  EXPECT_TRUE(device->Requests().empty());
}

// ---- the FIFO-chip probe

class FifoProbeTest : public DiscoveryTest {
 protected:
  // Board 0 at 0x300 as the driver reports it, its chip's registers 3 and 6
  // reading back (as a plain chip's serial-poll and address registers do).
  void SetUpBoard(bool variant) {
    ports = std::make_unique<PortSpace>(device.get());
    ports->Latch(3);
    ports->Latch(6);
    if (variant) {
      // The variant's status page shows the serial-poll status at offset 6.
      ports->on_write = [this](i32 offset, u8 value) {
        if (offset == 5 && value == 0x53) ports->Fix(6, 0x13 | 0x40);
      };
    }
    device->ReportBoard(0, 0x300, 1);
  }
  std::unique_ptr<PortSpace> ports;
};

TEST_F(FifoProbeTest, PlainChipFails) {
  SetUpBoard(false);
  EnsureOpen();
  EXPECT_EQ(g_boards[0].has_fifo, 0);
  EXPECT_EQ(device->AccessTrace(), "W 5 00\nW 5 02\nW 3 13\nR 3\nW 6 14\nR 6\nW 5 53\nR 6\n");
}

TEST_F(FifoProbeTest, VariantPassesAndLeavesTheStatusPage) {
  SetUpBoard(true);
  EnsureOpen();
  EXPECT_EQ(g_boards[0].has_fifo, 1);
  EXPECT_EQ(device->AccessTrace(), "W 5 00\nW 5 02\nW 3 13\nR 3\nW 6 14\nR 6\nW 5 53\nR 6\nW A 52\n");
}

// A variant left with its block registers paged in (a program died in a
// block transfer) shows the serial-poll status at offset 6 before the
// page-in as well: its block is stopped, the plain layout put back, and the
// probe runs again and finds it.
TEST_F(FifoProbeTest, AVariantLeftPagedInIsPagedOutAndFound) {
  SetUpBoard(true);
  ports->Fix(6, 0x13 | 0x40);
  ports->on_write = [this](i32 offset, u8 value) {
    if (offset == 5 && value == 0x53) ports->Fix(6, 0x13 | 0x40);
    if (offset == 0xA && value == 0x52) ports->Unfix(6);
  };
  EnsureOpen();
  EXPECT_EQ(g_boards[0].has_fifo, 1);
  const std::string probe = "W 5 00\nW 5 02\nW 3 13\nR 3\nW 6 14\nR 6\nW 5 53\nR 6\n";
  EXPECT_EQ(device->AccessTrace(), probe + "W 1C 08\nW 1C 10\nW D 00\nW A 52\n" + probe + "W A 52\n");
}

// At open every probe goes out on the opening thread's board, 0: the probe
// of board 2 at 0x340 is sent as offsets from board 0's base 0x300.
TEST_F(FifoProbeTest, ProbesAtOpenGoOutOnTheOpeningThreadsBoard) {
  SetUpBoard(false);
  device->ReportBoard(2, 0x340, 7);
  EnsureOpen();
  const std::string board0 = "W 5 00\nW 5 02\nW 3 13\nR 3\nW 6 14\nR 6\nW 5 53\nR 6\n";
  const std::string board2 = "W 45 00\nW 45 02\nW 43 13\nR 43\nW 46 00\nR 46\nW 45 53\nR 46\n";
  EXPECT_EQ(device->AccessTrace(), board0 + board2);
  for (const DeviceRequest& r : device->Accesses()) EXPECT_EQ(r.board, 0u);
}

TEST_F(FifoProbeTest, BoardsTheDriverDidNotReportOrWithNoFifoAreNotTouched) {
  SetUpBoard(true);
  WriteSettings("[GPIB0]\nNOFIFO=1\n");
  EnsureOpen();
  EXPECT_EQ(g_boards[0].has_fifo, 0);
  EXPECT_EQ(device->AccessTrace(), "");
  g_boards[0].no_fifo = 0;
  g_boards[0].driver_id = kNoDriverBoard;
  EXPECT_FALSE(ProbeFifoChip(0, 0));
  g_boards[0].driver_id = 1;
  g_boards[0].port_base = 0;
  EXPECT_FALSE(ProbeFifoChip(0, 0));
  EXPECT_EQ(device->AccessTrace(), "");
}

// ---- the extension probe

TEST_F(DiscoveryTest, ExtensionProbe) {
  struct Case {
    int identity;  // byte at +0x2006; -1: nothing answers
    u8 address;    // byte at +6
    bool expected;
  };
  const Case cases[] = {
      {-1, 0x15, false}, {0x41, 0x15, true}, {0x41, 0x41, false}, {0x81, 0x15, false}, {0x7F, 0x15, true},
  };
  Open();
  PortSpace ports(device.get());
  for (const Case& c : cases) {
    if (c.identity >= 0) {
      ports.Fix(0x2006, static_cast<u8>(c.identity));
    } else {
      ports.Unfix(0x2006);
    }
    ports.Fix(6, c.address);
    EXPECT_EQ(ProbeExtension(0, g_boards[0].port_base), c.expected) << c.identity;
  }
}

TEST(ExtensionProbeWithoutDriver, Fails) {
  ResetLibraryState();
  EnsureOpen();
  EXPECT_FALSE(ProbeExtension(0, 0x2B8));
  ResetLibraryState();
}

}  // namespace
}  // namespace gpbus::test
