// The start-up probes and the record the processes using a board share:
// the probes run under the probed board's lock; a process that opens while
// another uses the board takes that one's results and touches no chip; a
// board another process brought up is never probed anew; a process alone
// probes as it always did. Another process's open handle is stood for by a
// handle of the board's lock that the test keeps open across the library's
// lifetimes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/board_lock_name.h"
#include "support/library_fixture.h"
#include "support/settings_file.h"

namespace gpbus::test {
namespace {

// Board 0 at 0x300 with a FIFO-equipped chip (its status page shows the
// serial-poll status at offset 6), board 1 named in the file at 0x2E1,
// whose address register reads back. Offsets are from board 0's base.
constexpr i32 kBoard1Register6 = 0x2E1 + 6 - 0x300;

class Ports {
 public:
  explicit Ports(ScriptedDevice* device) {
    device->on_request = [this](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code == kCodePortOut8) {
        if (on_access) on_access(r);
        written_[r.offset] = static_cast<u8>(r.value);
        if (r.offset == 5 && r.value == 0x53) written_[6] = static_cast<u8>(written_[3] | 0x40);
        return 0;
      }
      if (r.code != kCodePortIn8) return std::nullopt;
      if (on_access) on_access(r);
      const bool latch = r.offset == 3 || r.offset == 6 || r.offset == kBoard1Register6;
      out[0] = latch && written_.count(r.offset) != 0 ? written_[r.offset] : 0xFF;
      return 1;
    };
  }
  std::function<void(const DeviceRequest&)> on_access;

 private:
  std::map<i32, u8> written_;
};

using OtherProcess = OtherProgramHandles;

class SharedBoardTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    WriteSettings("[GPIB1]\nIO=0x2E1\n");
    device->ReportBoard(0, 0x300, 1);
    ports = std::make_unique<Ports>(device.get());
  }
  void TearDown() override {
    RemoveSettings();
    LibraryTest::TearDown();
  }
  // The library's next lifetime, as a process of its own; its opening accesses.
  std::string Reopen() {
    ResetLibraryState();
    device->Clear();
    EnsureOpen();
    return device->AccessTrace();
  }

  std::unique_ptr<Ports> ports;
};

constexpr char kReadBack[] = "R FFFFFFE7\nW FFFFFFE7 05\nR FFFFFFE7\nW FFFFFFE7 18\nR FFFFFFE7\nW FFFFFFE7 FF\n";
constexpr char kFifoProbe[] = "W 5 00\nW 5 02\nW 3 13\nR 3\nW 6 14\nR 6\nW 5 53\nR 6\nW A 52\n";

TEST_F(SharedBoardTest, AProcessAloneProbesAsItAlwaysDid) {
  for (int lifetime = 0; lifetime < 2; ++lifetime) {
    EXPECT_EQ(Reopen(), std::string(kReadBack) + kFifoProbe) << "lifetime " << lifetime;
    EXPECT_EQ(g_boards[0].has_fifo, 1);
    EXPECT_EQ(g_boards[1].port_base, 0x2E1);
  }
}

TEST_F(SharedBoardTest, ALaterProcessTakesTheResultsAndTouchesNoChip) {
  EXPECT_EQ(Reopen(), std::string(kReadBack) + kFifoProbe);
  ieee488_initialize(21, 0);
  OtherProcess first;  // still using the boards
  EXPECT_EQ(Reopen(), "");
  EXPECT_EQ(g_boards[0].has_fifo, 1) << "as the first process found";
  EXPECT_EQ(g_boards[1].port_base, 0x2E1) << "as the first process found";
  int board_queries = 0;
  for (const DeviceRequest& r : device->Requests()) board_queries += r.code == kCodeBoardBase || r.code == kCodeBoardId;
  EXPECT_EQ(board_queries, 8) << "the board list is asked for as always";
}

TEST_F(SharedBoardTest, ABoardAnotherProcessBroughtUpIsNotProbedWhereItWasNot) {
  struct Case {
    bool brought_up;
    const char* accesses;  // the later process's, with board 0 now reported at 0x340
    u8 has_fifo;
  };
  const Case cases[] = {{false, kFifoProbe, 1}, {true, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brought_up ? "brought up" : "only opened");
    device->ReportBoard(0, 0x300, 1);
    Reopen();
    if (c.brought_up) ieee488_initialize(21, 0);
    OtherProcess first;
    device->ReportBoard(0, 0x340, 1);
    WriteSettings("");
    EXPECT_EQ(Reopen(), c.accesses);
    EXPECT_EQ(g_boards[0].has_fifo, c.has_fifo);
    WriteSettings("[GPIB1]\nIO=0x2E1\n");
  }
}

// A later process's first operation finds board 0 brought up by the first
// process, which still uses it: it takes the bring-up's results and sends
// nothing to the board (no controller request, no chip reset, no IFC). An
// application's own ieee488_initialize still brings the board up, and so
// does the first operation of a process that finds board 0 at another port,
// or brought up as anything but system controller (the first operation's
// own bring-up is as system controller).
TEST_F(SharedBoardTest, ALaterProcessTakesTheBringUpUnlessItAsksForOne) {
  struct Case {
    const char* name;
    bool asked;
    bool moved;     // the later process finds board 0 at 0x340
    int level;      // of the first process's bring-up
  };
  const Case cases[] = {{"first operation", false, false, 0},
                        {"ieee488_initialize", true, false, 0},
                        {"another port", false, true, 0},
                        {"taking control without IFC", false, false, 1},
                        {"not controller", false, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device->ReportBoard(0, 0x300, 1);
    Reopen();
    ieee488_initialize(21, c.level);
    const BoardState brought_up = g_boards[0];
    ASSERT_EQ(brought_up.has_fifo, 1);
    OtherProcess first;
    if (c.moved) {
      device->ReportBoard(0, 0x340, 1);
      WriteSettings("");
    }
    Reopen();
    device->Clear();
    if (c.asked) ieee488_initialize(21, 0);
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_transmit("", 0, &status), 0u);
    EXPECT_EQ(g_boards[0].initialised, 1);
    if (!c.moved && c.level == 0) {
      EXPECT_EQ(g_boards[0].has_fifo, brought_up.has_fifo);
      EXPECT_EQ(g_boards[0].ext_present, brought_up.ext_present);
      EXPECT_EQ(g_boards[0].ext_enabled, brought_up.ext_enabled);
    }
    WriteSettings("[GPIB1]\nIO=0x2E1\n");
    int controller_requests = 0;
    for (const DeviceRequest& r : device->Requests()) controller_requests += r.code == kCodeController;
    const std::string accesses = device->AccessTrace();
    if (c.asked || c.moved || c.level != 0) {
      EXPECT_EQ(controller_requests, 1);
      EXPECT_NE(accesses.find("W 5 02\n"), std::string::npos) << accesses;
      EXPECT_NE(accesses.find("W 5 1E\n"), std::string::npos) << accesses;
    } else {
      EXPECT_EQ(controller_requests, 0);
      EXPECT_EQ(accesses.find("W "), std::string::npos) << "nothing written to the board\n" << accesses;
    }
  }
}

// Each chip access of the opening probes with the locks another thread
// finds held: the probed board's.
TEST_F(SharedBoardTest, TheProbesRunUnderTheProbedBoardsLock) {
  std::vector<std::pair<i32, u32>> held;  // offset, mask of held boards
  ports->on_access = [&held](const DeviceRequest& r) {
    u32 mask = 0;
    std::thread([&mask] {
      for (u32 b = 0; b < kBoardCount; ++b) {
        const platform::LockWaitResult got = platform::LockWait(g_process.board_mutex[b], 0);
        if (got == platform::LockWaitResult::kTimedOut) {
          mask |= 1u << b;
        } else {
          platform::LockRelease(g_process.board_mutex[b]);
        }
      }
    }).join();
    held.emplace_back(r.offset, mask);
  };
  EnsureOpen();
  ports->on_access = nullptr;
  ASSERT_EQ(held.size(), 15u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const u32 expected = i < 6 ? 0x2u : 0x1u;  // board 1's read-back test, then board 0's FIFO probe
    EXPECT_EQ(held[i].second, expected) << "access " << i << " at offset " << held[i].first;
  }
  // Released again: an operation on each board gets its lock at once.
  for (u32 b = 0; b < 2; ++b) {
    EXPECT_EQ(platform::LockWait(g_process.board_mutex[b], 0), platform::LockWaitResult::kObtained);
    platform::LockRelease(g_process.board_mutex[b]);
  }
}

// A board whose lock another process holds past the wait is not probed.
TEST_F(SharedBoardTest, ABoardWhoseLockCannotBeHadIsNotProbed) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    platform::LockHandle lock = platform::LockOpen(BoardLock(0).c_str());
    platform::LockWait(lock, 0xFFFFFFFF);
    std::unique_lock<std::mutex> guard(mutex);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    platform::LockRelease(lock);
    platform::LockClose(lock);
  });
  {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [&] { return held; });
  }
  g_boards[0].lock_wait_ms = 1;
  EnsureOpen();
  EXPECT_EQ(device->AccessTrace(), kReadBack) << "board 1's test only";
  EXPECT_EQ(g_boards[0].has_fifo, 0);
  {
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
}

}  // namespace
}  // namespace gpbus::test
