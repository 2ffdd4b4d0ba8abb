// Bus control and the probes on a scripted native board (the exact
// register sequences) and against the simulated foreign library's call log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/board_state.h"
#include "gpbuslib.h"
#include "support/foreign_fixture.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

class NativeBusControlTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Open();
    g_boards[0].initialised = 1;
  }
  // The chip takes every byte at once, the address status reads ads
  // throughout and address 0 reads 21.
  void Chip(u32 ads) {
    device->Clear();
    device->Script(0, 4, {ads});
    device->Script(0, 1, {0x02});
    device->Script(0, 2, {0x08});
    device->Script(0, 6, {21});
  }
};

// Address-status values: controller in charge with ATN released or held, as listener, not in charge.
constexpr u32 kCicStandby = 0xC0;
constexpr u32 kCicAtn = 0x80;
constexpr u32 kCicAtnListener = 0x84;
constexpr u32 kNotController = 0x40;

const std::string kTakeControl = "R 4\nW 5 11\nR 1\n";  // ATN was released
const std::string kAtnHeld = "R 4\n";                     // TakeControl finds ATN asserted

TEST_F(NativeBusControlTest, CommandsRegisterSequences) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    u32 ads;
    u32 status;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"UNL UNT", {0x3F, 0x5F}, kCicStandby, 0, "R 4\n" + kTakeControl + "R 4\nW 0 3F\nR 1\nR 4\nW 0 5F\nR 1\n"},
      {"no bytes still take control", {}, kCicStandby, 0, "R 4\n" + kTakeControl},
      {"listening board, another talker", {0x45}, kCicAtnListener, 0,
       "R 4\n" + kAtnHeld + "R 4\nW 0 45\nR 1\nR 6\nW 5 13\n"},
      {"listening board, its own talk address", {0x55}, kCicAtnListener, 0,
       "R 4\n" + kAtnHeld + "R 4\nW 0 55\nR 1\nR 6\n"},
      {"listening board, a listen address", {0x25}, kCicAtnListener, 0, "R 4\n" + kAtnHeld + "R 4\nW 0 25\nR 1\n"},
      {"not controller in charge", {0x3F}, kNotController, 0x40, "R 4\n"},
  };
  for (const Case& c : cases) {
    Chip(c.ads);
    u32 stored = 0xDEAD;
    EXPECT_EQ(ieee488_commands(c.bytes.data(), static_cast<u32>(c.bytes.size()), &stored), c.status) << c.what;
    EXPECT_EQ(stored, c.status) << c.what;
    EXPECT_EQ(device->AccessTrace(), c.trace) << c.what;
  }
}

TEST_F(NativeBusControlTest, CommandsStopAtTheFirstByteTheChipDoesNotTake) {
  Chip(kCicAtn);
  device->Script(0, 1, {0x00});
  device->Script(0, 2, {0x00});
  g_boards[0].timeout_ms = 2;
  const u8 bytes[] = {0x3F, 0x5F};
  u32 stored = 0;
  EXPECT_EQ(ieee488_commands(bytes, 2, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  const std::string trace = device->AccessTrace();
  EXPECT_NE(trace.find("W 0 3F"), std::string::npos);
  EXPECT_EQ(trace.find("W 0 5F"), std::string::npos) << "nothing after the failed byte";
}

TEST_F(NativeBusControlTest, AtnTakenReleasedAndRefused) {
  struct Case {
    const char* what;
    u8 take;
    u32 ads;
    u32 status;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"take", 1, kCicStandby, 0, "R 4\n" + kTakeControl},
      {"take, held already", 0x80, kCicAtn, 0, "R 4\nR 4\n"},
      {"release", 0, kCicAtn, 0, "R 4\nR 4\nW 5 10\nR 4\nR 4\nR 4\nR 4\n"},
      {"release, released already", 0, kCicStandby, 0, "R 4\nR 4\n"},
      {"not controller in charge", 1, kNotController, 0x40, "R 4\n"},
  };
  for (const Case& c : cases) {
    Chip(c.ads);
    u32 stored = 0xDEAD;
    EXPECT_EQ(ieee488_atn(c.take, &stored), c.status) << c.what;
    EXPECT_EQ(stored, c.status) << c.what;
    EXPECT_EQ(device->AccessTrace(), c.trace) << c.what;
  }
}

TEST_F(NativeBusControlTest, RenSetAndCleared) {
  const std::pair<i8, const char*> cases[] = {{1, "W 5 1F\n"}, {0, "W 5 17\n"}, {-128, "W 5 1F\n"}};
  for (const auto& [on, trace] : cases) {
    device->Clear();
    EXPECT_EQ(ieee488_ren(on), 0u);
    EXPECT_EQ(device->AccessTrace(), trace) << int{on};
  }
}

// Address the device, let the bus go, read the line, unlisten.
std::string ListenerProbe(const std::string& address_bytes, const std::string& line_reads) {
  const std::string standby = "R 4\n";  // ATN reads released: nothing to release
  return "R 4\n" + kTakeControl + "W 0 3F\nR 1\n" + address_bytes + standby + line_reads + kTakeControl +
         "W 0 3F\nR 1\n";
}

TEST_F(NativeBusControlTest, ListenerProbeOnEachKindOfBoard) {
  std::string pause;
  for (int i = 0; i < 10; ++i) pause += "R 6\n";
  const std::string fifo_line = pause + "W 5 53\nR 1F\nW A 52\n";
  std::string ext_line;
  for (int i = 0; i < 11; ++i) ext_line += "R 2006\n";
  struct Case {
    const char* what;
    bool fifo, ext;
    int address;
    u32 ads;
    std::vector<u32> line;  // the FIFO chip's 0x1F, or the extension block's 0x2006 readings
    u8 answer;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"plain board: cannot tell", false, false, 5, kCicStandby, {}, 1, ""},
      {"not controller in charge", true, false, 5, kNotController, {}, 1, "R 4\n"},
      {"FIFO board, a listener", true, false, 5, kCicStandby, {0x20}, 1, ListenerProbe("W 0 25\nR 1\n", fifo_line)},
      {"FIFO board, none", true, false, 5, kCicStandby, {0xDF}, 0, ListenerProbe("W 0 25\nR 1\n", fifo_line)},
      {"FIFO board, secondary", true, false, 305, kCicStandby, {0x20}, 1,
       ListenerProbe("W 0 23\nR 1\nW 0 65\nR 1\n", fifo_line)},
      {"extended, the last reading counts", false, true, 5, kCicStandby, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1,
       ListenerProbe("W 0 25\nR 1\n", ext_line)},
      {"extended, none at the last reading", true, true, 5, kCicStandby, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0xFFFD}, 0,
       ListenerProbe("W 0 25\nR 1\n", ext_line)},
  };
  for (const Case& c : cases) {
    Chip(c.ads);
    g_boards[0].has_fifo = c.fifo ? 1 : 0;
    g_boards[0].ext_enabled = c.ext ? 1 : 0;
    if (!c.line.empty()) device->Script(0, c.ext ? 0x2006 : 0x1F, c.line);
    EXPECT_EQ(ieee488_listener_present(c.address), c.answer) << c.what;
    EXPECT_EQ(device->AccessTrace(), c.trace) << c.what;
  }
}

TEST_F(NativeBusControlTest, BoardPresentByKind) {
  struct Case {
    const char* what;
    u8 line_status;  // the byte at 0x2006
    bool latch;      // register 6 holds what is written
    u8 address;      // register 6 before the test
    u8 answer;
    const char* trace;
  };
  const Case cases[] = {
      {"extended board", 0x41, true, 0x15, 3, "R 2006\nR 6\n"},
      {"a chip", 0xFF, true, 0x15, 1, "R 2006\nR 6\nW 6 05\nR 6\nW 6 0A\nR 6\nW 6 15\n"},
      {"nothing there", 0xFF, false, 0xFF, 0, "R 2006\nR 6\n"},
      {"a register that does not hold", 0xFF, false, 0x00, 0, "R 2006\nR 6\nW 6 05\nR 6\nW 6 0A\nR 6\nW 6 00\n"},
      {"extension id but the chip reads the same", 0x41, false, 0x41, 0, "R 2006\nR 6\nR 6\n"},
  };
  for (const Case& c : cases) {
    u8 reg6 = c.address;
    device->Clear();
    device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code == kCodePortIn8 && r.offset == 0x2006) {
        out[0] = c.line_status;
        return 1;
      }
      if (r.offset != 6) return std::nullopt;
      if (r.code == kCodePortOut8 && c.latch) reg6 = static_cast<u8>(r.value);
      if (r.code != kCodePortIn8) return 0;
      out[0] = reg6;
      return 1;
    };
    EXPECT_EQ(ieee488_board_present(), c.answer) << c.what;
    EXPECT_EQ(device->AccessTrace(), c.trace) << c.what;
  }
}

TEST_F(NativeBusControlTest, RefusedFrames) {
  const u8 unl = 0x3F;
  u32 stored = 0xDEAD;
  // Lock held elsewhere: commands and atn give 8 with 0 stored, the probes their own answers.
  g_boards[0].lock_wait_ms = 0;
  g_boards[0].has_fifo = 1;
  {
    HeldLock held(0);
    device->Clear();
    EXPECT_EQ(ieee488_commands(&unl, 1, &stored), GPBUS_STATUS_TIMEOUT);
    EXPECT_EQ(stored, 0u);
    stored = 0xDEAD;
    EXPECT_EQ(ieee488_atn(1, &stored), GPBUS_STATUS_TIMEOUT);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(ieee488_ren(1), 0u);
    EXPECT_EQ(ieee488_listener_present(5), 1);
    EXPECT_EQ(ieee488_board_present(), 0);
    EXPECT_TRUE(device->Requests().empty());
  }
  // No port driver: 8 stored and returned, the listener probe 0.
  ResetLibraryState();
  device.reset();
  EnsureOpen();
  g_boards[0].initialised = 1;
  g_boards[0].has_fifo = 1;
  stored = 0xDEAD;
  EXPECT_EQ(ieee488_commands(&unl, 1, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  stored = 0xDEAD;
  EXPECT_EQ(ieee488_atn(0, &stored), GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(stored, GPBUS_STATUS_TIMEOUT);
  EXPECT_EQ(ieee488_ren(1), 0u);
  EXPECT_EQ(ieee488_listener_present(5), 0);
  EXPECT_EQ(ieee488_board_present(), 0);
}

TEST_F(NativeBusControlTest, TheFirstProbeInitialisesTheBoard) {
  g_boards[0].initialised = 0;
  ieee488_ren(1);
  EXPECT_EQ(g_boards[0].initialised, 1);
  const std::string trace = device->AccessTrace();
  EXPECT_EQ(trace.substr(trace.size() - 21), "W 5 1E\nW 5 16\nW 5 1F\n") << trace;
}

TEST(DebugRecord, FillsExactly268ZeroBytesWithoutOpeningTheLibrary) {
  ResetLibraryState();
  alignas(4) u8 buffer[16 + 268 + 16];
  std::memset(buffer, 0xA5, sizeof buffer);
  debugio488(reinterpret_cast<u32*>(buffer + 16));
  for (std::size_t i = 0; i < sizeof buffer; ++i) {
    const bool inside = i >= 16 && i < 16 + 268;
    ASSERT_EQ(buffer[i], inside ? 0x00 : 0xA5) << "byte " << i;
  }
  EXPECT_FALSE(g_process.opened.load());
  debugio488(nullptr);  // nothing to fill
}

class ForeignBusControlTest : public ForeignBoardTest {
 protected:
  void SetUp() override {
    ForeignBoardTest::SetUp();
    auto add_device = Fn<i32 (*)(i32, i32, i32)>("gpbsim_foreign_add_device");
    ASSERT_GE(add_device(0, 5, -1), 0);
    ASSERT_GE(add_device(0, 3, 5), 0);
    ieee488_initialize(21, 0);
    sim->ClearLog();
    device->Clear();
  }
};

TEST_F(ForeignBusControlTest, CommandsAndAtnThroughTheForeignLibrary) {
  struct Case {
    const char* what;
    u32 (*call)(u32*);
    const char* fail;
    int error;
    u32 status;
    const char* log;
  };
  static const u8 kUnlUnt[] = {0x3F, 0x5F};
  const Case cases[] = {
      {"commands", [](u32* s) { return ieee488_commands(kUnlUnt, 2, s); }, nullptr, 0, 0, "ibcmd(0, [3F 5F], 2)\n"},
      {"commands, error 3", [](u32* s) { return ieee488_commands(kUnlUnt, 2, s); }, "ibcmd", 3, 2,
       "ibcmd(0, [3F 5F], 2)\n"},
      {"commands, error 6", [](u32* s) { return ieee488_commands(kUnlUnt, 2, s); }, "ibcmd", 6, 8,
       "ibcmd(0, [3F 5F], 2)\n"},
      {"take control", [](u32* s) { return ieee488_atn(1, s); }, nullptr, 0, 0, "ibcac(0, 0)\n"},
      {"release", [](u32* s) { return ieee488_atn(0, s); }, nullptr, 0, 0, "ibgts(0, 0)\n"},
      {"take control fails", [](u32* s) { return ieee488_atn(1, s); }, "ibcac", 6, 0x40, "ibcac(0, 0)\n"},
      {"release fails", [](u32* s) { return ieee488_atn(0, s); }, "ibgts", 3, 0x40, "ibgts(0, 0)\n"},
  };
  for (const Case& c : cases) {
    sim->ClearLog();
    if (c.fail != nullptr) sim->Fail(c.fail, c.error, 1);
    u32 stored = 0xDEAD;
    EXPECT_EQ(c.call(&stored), c.status) << c.what;
    EXPECT_EQ(stored, c.status) << c.what;
    EXPECT_EQ(sim->Log(), c.log) << c.what;
  }
  EXPECT_TRUE(device->Requests().empty()) << "no port driver request";
}

TEST_F(ForeignBusControlTest, RenListenerAndBoardProbes) {
  const std::pair<i8, const char*> ren[] = {{0, "ibsre(0, 0)\n"}, {1, "ibsre(0, 1)\n"}, {-128, "ibsre(0, -128)\n"}};
  for (const auto& [on, log] : ren) {
    sim->ClearLog();
    EXPECT_EQ(ieee488_ren(on), 0u);
    EXPECT_EQ(sim->Log(), log);
  }
  struct Case {
    int address;
    u8 answer;
    const char* log;
  };
  const Case listeners[] = {
      {305, 1, "ibln(0, 3, 101)\n"},  // secondary 0x65
      {5, 1, "ibln(0, 5, 0)\n"},
      {7, 0, "ibln(0, 7, 0)\n"},
      {306, 0, "ibln(0, 3, 102)\n"},
  };
  for (const Case& c : listeners) {
    sim->ClearLog();
    EXPECT_EQ(ieee488_listener_present(c.address), c.answer) << c.address;
    EXPECT_EQ(sim->Log(), c.log) << c.address;
  }
  sim->ClearLog();
  EXPECT_EQ(ieee488_board_present(), 1);
  EXPECT_EQ(sim->Log(), "");
  EXPECT_TRUE(device->Requests().empty()) << "no port driver request";
}

}  // namespace
}  // namespace gpbus::test
