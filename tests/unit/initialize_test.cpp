// ieee488_initialize on a scripted device: the register sequence of each
// level, the own address, the driver's controller request, the layout
// check, the extension FIFO measurement, and the implicit initialisation.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/library_fixture.h"
#include "support/settings_file.h"

namespace gpbus::test {
namespace {

// The bring-up on registers 1 to 6 of a board at step 1, up to the own address.
constexpr char kBringUp[] =
    "W 5 02\nW 5 00\nW 4 31\nW 5 28\nW 5 80\nW 5 A4\nW 5 C0\nW 6 15\nW 6 E0\nW 1 00\nW 2 30\nW 3 00\n";

class InitializeTest : public LibraryTest {
 protected:
  void TearDown() override {
    RemoveSettings();
    LibraryTest::TearDown();
  }
  // The accesses after the probes, from the chip reset on.
  std::string BringUpTrace() {
    const std::string all = device->AccessTrace();
    const std::size_t at = all.find("W 5 02\nW 5 00\nW 4 31");
    return at == std::string::npos ? all : all.substr(at);
  }
};

TEST_F(InitializeTest, LevelsAndTheIfcPulse) {
  struct Case {
    int level;
    const char* tail;
  };
  const Case cases[] = {{0, "W 6 15\nW 5 1E\nW 5 16\n"}, {1, "W 6 15\nW 5 11\n"}, {2, "W 6 15\n"}, {-1, "W 6 15\n"}};
  device->clock = &clock;
  device->request_cost_us = 3;
  for (const Case& c : cases) {
    ResetLibraryState();
    Open();
    ieee488_initialize(21, c.level);
    EXPECT_EQ(BringUpTrace(), std::string(kBringUp) + c.tail) << "level " << c.level;
    EXPECT_EQ(BringUpTrace().find("W 5 1F"), std::string::npos) << "REN is left alone";
    EXPECT_EQ(BringUpTrace().find("W 5 17"), std::string::npos) << "REN is left alone";
    if (c.level == 0) {
      const auto a = device->Accesses();
      ASSERT_GE(a.size(), 2u);
      EXPECT_EQ(a[a.size() - 2].value, 0x1Eu);
      EXPECT_GE(a.back().time_us - a[a.size() - 2].time_us, 2000u) << "IFC held at least 2 ms";
    }
    EXPECT_EQ(g_boards[0].initialised, 1);
  }
}

TEST_F(InitializeTest, OwnAddressLowSixBitsOrForced) {
  struct Case {
    const char* settings;
    int address;
    const char* own;
  };
  const Case cases[] = {
      {"", 21, "W 6 15\n"}, {"", 0x45, "W 6 05\n"}, {"[GPIB0]\nFORCEADDR=5\n", 21, "W 6 05\n"},
      {"[GPIB0]\nFORCEADDR=0x105\n", 21, "W 6 05\n"},  // the low byte of the setting
  };
  for (const Case& c : cases) {
    ResetLibraryState();
    WriteSettings(c.settings);
    Open();
    ieee488_initialize(c.address, 2);
    EXPECT_EQ(BringUpTrace(), std::string(kBringUp) + c.own) << c.settings << " " << c.address;
  }
}

TEST_F(InitializeTest, ClockAndStepComeFromTheBoardRecord) {
  Open();
  g_boards[0].io_step = 2;
  g_boards[0].clock = 20;
  ieee488_initialize(21, 2);
  const std::string t = device->AccessTrace();
  EXPECT_NE(t.find("W A 02\nW A 00\nW 8 31\nW A 34\n"), std::string::npos) << t;
}

TEST_F(InitializeTest, UnreportedBoardGetsNoControllerRequestNoLayoutCheckAndNoFifo) {
  Open();
  ieee488_initialize(21, 0);
  for (const DeviceRequest& r : device->Requests()) EXPECT_NE(r.code, kCodeController);
  EXPECT_EQ(g_boards[0].has_fifo, 0);
  EXPECT_EQ(device->AccessTrace().substr(0, 7), "R 2006\n") << "the extension probe, then the bring-up";
  EXPECT_EQ(device->AccessTrace(), std::string("R 2006\n") + kBringUp + "W 6 15\nW 5 1E\nW 5 16\n");
}

TEST_F(InitializeTest, ReportedBoardGetsTheControllerRequestForItsLevel) {
  device->ReportBoard(0, 0x2B8, 0);
  for (int level : {0, 1, 2}) {
    Open();
    ieee488_initialize(21, level);
    const auto requests = device->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].code, kCodeController);
    ControllerRecord record{};
    ASSERT_EQ(requests[0].in.size(), sizeof record);
    std::memcpy(&record, requests[0].in.data(), sizeof record);
    EXPECT_EQ(record.board, 0u);
    EXPECT_EQ(record.system_controller, level == 0 ? 1 : 0);
  }
}

TEST_F(InitializeTest, LayoutCheckWritesTheTableOnlyWhenOffsetSixReadsBack) {
  device->ReportBoard(0, 0x2B8, 0);
  u8 latch = 0;
  device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
    if (r.offset != 6) return std::nullopt;
    if (r.code == kCodePortOut8) latch = static_cast<u8>(r.value);
    if (r.code != kCodePortIn8) return 0;
    out[0] = latch;
    return 1;
  };
  Open();
  g_boards[0].no_fifo = 1;
  ieee488_initialize(21, 2);
  const std::string layout =
      "W 6 0A\nR 6\nW 6 85\nR 6\n"
      "W A 02\nW A 00\nW A 52\nW 5 53\nW 1C 08\nW 1C 10\nW 1C 20\nW A 52\nW 5 02\nW 5 00\nW 2 00\n";
  EXPECT_NE(device->AccessTrace().find("R 2006\n" + layout + "W 5 02\nW 5 00\nW 4 31"),
            std::string::npos)
      << device->AccessTrace();
  // A chip in the register-map layout shows address 0 again at offset 6: no table.
  device->on_request = nullptr;
  device->Script(0, 6, {0x0A});
  Open();
  ieee488_initialize(21, 2);
  EXPECT_EQ(device->AccessTrace().find("W A 02"), std::string::npos);
  EXPECT_NE(device->AccessTrace().find("W 6 0A\nR 6\nW 6 85\nR 6\nW 5 02\n"), std::string::npos);
}

TEST_F(InitializeTest, ExtensionFifoDepthIsMeasured) {
  struct Case {
    int full_after;  // writes before the FIFO reports full; -1: never
    u16 depth;
    u16 limit;
    u16 control;
    int level;
  };
  const Case cases[] = {{0, 2, 1, 0x6D00, 0}, {1, 2, 1, 0x7D00, 1}, {16, 16, 15, 0x6D00, 0},
                        {-1, 1024, 1023, 0x6D00, 0}};
  for (const Case& c : cases) {
    int written = 0;
    device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code == kCodePortIn8 && r.offset == 0x2006) {
        out[0] = 0x41;  // the extension block answers
        return 1;
      }
      if (r.code == kCodePortOut16 && r.offset == 0x1000) ++written;
      if (r.code == kCodePortIn16 && r.offset == 0x1006) {
        const u16 status = (c.full_after >= 0 && written >= c.full_after) ? 0x1000 : 0;
        std::memcpy(out, &status, 2);
        return 2;
      }
      return std::nullopt;
    };
    Open();
    ieee488_initialize(21, c.level);
    EXPECT_EQ(g_boards[0].ext_present, 1);
    EXPECT_EQ(g_boards[0].ext_enabled, 1);
    EXPECT_EQ(g_boards[0].fifo_depth, c.depth) << c.full_after;
    EXPECT_EQ(g_boards[0].fifo_limit, c.limit) << c.full_after;
    EXPECT_EQ(g_boards[0].ext_control, c.control);
    EXPECT_EQ(written, c.full_after < 0 ? 1024 : c.full_after);
    const std::string t = device->AccessTrace();
    const std::string setup = c.control == 0x6D00 ? "W 3000 00\nW 3007 00\nW 2000 6D00\nW 1006 07\nW 1006 701\n"
                                                   : "W 3000 00\nW 3007 00\nW 2000 7D00\nW 1006 07\nW 1006 701\n";
    EXPECT_NE(t.find(setup), std::string::npos) << t.substr(0, 200);
    EXPECT_NE(t.find("W 1006 07\nW 5 02\n"), std::string::npos) << "FIFO cleared before the bring-up";
  }
}

TEST_F(InitializeTest, AgainRunsTheWholeSequence) {
  Open();
  ieee488_initialize(21, 2);
  g_boards[0].eos_mode = 0x1C;
  IEEE488_FLAGS[0] = 0x4012;
  g_boards[0].eos_register = 0x0D;
  device->Clear();
  ieee488_initialize(21, 2);
  EXPECT_EQ(device->AccessTrace(), std::string("R 2006\n") + kBringUp + "W 6 15\n");
  EXPECT_EQ(g_boards[0].eos_mode, 0);
  EXPECT_EQ(IEEE488_FLAGS[0], 0);
  EXPECT_EQ(g_boards[0].eos_register, 0x0D) << "the end-of-string register is not written";
}

TEST_F(InitializeTest, FirstBusOperationInitialisesAsSystemControllerWithAddress21) {
  Open();
  EnsureInitialised(0);
  EXPECT_EQ(g_boards[0].initialised, 1);
  EXPECT_EQ(BringUpTrace(), std::string(kBringUp) + "W 6 15\nW 5 1E\nW 5 16\n");
  device->Clear();
  EnsureInitialised(0);
  EXPECT_TRUE(device->Requests().empty()) << "once only";
}

TEST_F(InitializeTest, LockTimeOutChangesNothing) {
  Open();
  g_boards[0].lock_wait_ms = 0;  // the lock is held throughout: any limit ends the same way
  {
    HeldLock held(0);
    ieee488_initialize(21, 0);
  }
  EXPECT_TRUE(device->Requests().empty());
  EXPECT_EQ(g_boards[0].initialised, 0);
}

TEST(InitializeWithoutDriver, ReturnsAndTheBoardStaysUninitialised) {
  ResetLibraryState();
  ieee488_initialize(21, 0);
  EXPECT_EQ(g_boards[0].initialised, 0);
  ResetLibraryState();
}

}  // namespace
}  // namespace gpbus::test
