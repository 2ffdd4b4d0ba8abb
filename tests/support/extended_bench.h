// An extended board on the simulated bench, in-process and on the virtual
// clock, with a test device at address 5 on its cable and extended mode
// on; the board's requests can be recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/extended_board.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/scripted_device.h"
#include "port/port_protocol.h"
#include "support/extended_frame.h"
#include "support/sim_bench.h"

namespace gpbus::test {

constexpr int kDeviceAddress = 5;

inline sim::BenchLayout ExtendedBench(u16 depth, u32 byte_us = 1) {
  sim::BenchLayout layout;
  sim::BoardLayout board;
  board.index = 0;
  board.kind = "extended";
  board.base = 0x2B8;
  board.depth = depth;
  board.byte_us = byte_us;
  layout.boards.push_back(board);
  return layout;
}

// One register access of the board, as the library sent it.
struct Access {
  u32 code;
  u16 offset;
  u32 value;  // written, or read
};

class ExtendedBenchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    device.reset();
    ResetLibraryState();
    bench.reset();
  }

  // A fresh library on a fresh bench, the board initialised and in extended mode.
  void Start(u16 depth, u32 byte_us = 1) {
    device.reset();
    ResetLibraryState();
    bench.reset();
    bench = std::make_unique<InProcessBench>(ExtendedBench(depth, byte_us));
    platform::InstallDeviceHandler(&ExtendedBenchTest::Handle, this);
    EnsureOpen();
    ieee488_initialize(21, 0);
    g_boards[0].ext_enabled = g_boards[0].ext_present;
    NewDevice();
  }

  void NewDevice() {
    device.reset();
    device = std::make_unique<sim::ScriptedDevice>(&bench->bus(), "device", kDeviceAddress);
  }

  // Source-delay mode on or off, with the control word as the 488SD setting writes it.
  void SetSourceDelay(bool on) {
    BoardState& b = g_boards[0];
    b.sd_enabled = on;
    b.ext_control = static_cast<u16>((b.ext_control & ext::kControlKept) | b.sd_bits | ext::R_CONTROL_NO_EOI_MASK |
                                     (on ? ext::R_CONTROL_SD_ENABLE_MASK : 0));
    WriteControl(0, b.ext_control);
  }

  // The library's tick: its step in microseconds, 0 for every millisecond.
  u32 TickStepUs() const { return bench->clock().tick_step_us; }
  // A time-out that lets the engines wait at least ms milliseconds on
  // either clock: on a coarse tick count a wait that starts just before a
  // step loses up to a step, so there it is one step longer.
  u32 TimeoutOfAtLeast(u32 ms) const { return ms + (TickStepUs() + 999) / 1000; }

  sim::ExtendedBoard& board() { return *static_cast<sim::ExtendedBoard*>(bench->bench().board(0)); }

  // The board talks and the device listens, or the reverse.
  void BoardTalks() { Run("UNL UNT MTA LISTEN 5"); }
  void BoardListens() { Run("UNL UNT MLA TALK 5"); }
  void Run(const std::string& text) {
    u32 status = 0;
    ieee488_transmit(text.data(), static_cast<u32>(text.size()), &status);
    ASSERT_EQ(status, 0u) << text;
  }

  // Register accesses from now on.
  void Record() {
    accesses.clear();
    recording = true;
  }
  std::vector<Access> Recorded(u32 code, u16 offset) const {
    std::vector<Access> found;
    for (const Access& a : accesses) {
      if (a.code == code && a.offset == offset) found.push_back(a);
    }
    return found;
  }
  std::vector<u32> Written16(u16 offset) const {
    std::vector<u32> values;
    for (const Access& a : Recorded(kCodePortOut16, offset)) values.push_back(a.value);
    return values;
  }
  std::size_t Strobes(u16 offset) const { return Recorded(kCodePortOut8, offset).size(); }

  std::unique_ptr<InProcessBench> bench;
  std::unique_ptr<sim::ScriptedDevice> device;
  std::vector<Access> accesses;
  bool recording = false;

 private:
  static bool Handle(void* self, u32 code, const void* in, u32 in_size, void* out, u32 out_size,
                     u32* returned) {
    auto* t = static_cast<ExtendedBenchTest*>(self);
    t->bench->clock().Advance(kRequestCostUs);
    const bool ok = t->bench->bench().Request(code, in, in_size, out, out_size, returned);
    if (t->recording && in_size >= sizeof(PortRecord)) {
      PortRecord r{};
      std::memcpy(&r, in, sizeof r);
      u32 value = r.value;
      if (code == kCodePortIn8 && *returned >= 1) value = *static_cast<const u8*>(out);
      if (code == kCodePortIn16 && *returned >= 2) {
        u16 word = 0;
        std::memcpy(&word, out, sizeof word);
        value = word;
      }
      t->accesses.push_back({code, static_cast<u16>(r.offset), value});
    }
    return ok;
  }

  static constexpr u32 kRequestCostUs = 2;
};

}  // namespace gpbus::test
