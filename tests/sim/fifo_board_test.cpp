// The simulated FIFO board: its power-up layout and the layout sequence
// that switches it, the page commands, its status registers, and the port
// driver's block requests for it as the library's block transfers make them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/driver_protocol.h"
#include "board/fifo_board.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/scripted_device.h"
#include "platform/platform.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

constexpr u16 kBase = 0x2B8;

sim::BenchLayout FifoBench() {
  sim::BenchLayout layout;
  layout.boards.push_back({0, "fifo", kBase, 1, true, -1});
  return layout;
}

// The board's registers as the I/O bus reaches them, without the library.
class FifoBoardTest : public ::testing::Test {
 protected:
  FifoBoardTest() : bench(FifoBench(), &clock), device(&bench.bus(), "device", 5) {}
  sim::FifoBoard& board() { return *dynamic_cast<sim::FifoBoard*>(bench.board(0)); }
  u8 In(u16 offset) { return bench.In8(static_cast<u16>(kBase + offset)); }
  void Out(u16 offset, u8 value) { bench.Out8(static_cast<u16>(kBase + offset), value); }
  void Outs(const std::vector<std::pair<u16, u8>>& writes) {
    for (const auto& [offset, value] : writes) Out(offset, value);
  }
  // Board initialisation's layout sequence.
  void SwitchLayout() {
    Outs({{10, 0x02}, {10, 0x00}, {10, 0x52}, {5, 0x53}, {0x1C, 0x08}, {0x1C, 0x10}, {0x1C, 0x20},
          {10, 0x52}, {5, 0x02}, {5, 0x00}, {2, 0x00}});
  }

  sim::ManualClock clock;
  sim::Bench bench;
  sim::ScriptedDevice device;
};

TEST_F(FifoBoardTest, AtPowerUpOffsetSixEchoesUntilTheLayoutSequence) {
  EXPECT_FALSE(board().plain_layout());
  for (u8 v : {0x0A, 0x85, 0x13}) {
    Out(6, v);
    EXPECT_EQ(In(6), v) << "the serial poll status, register 3 at every second port";
  }
  SwitchLayout();
  EXPECT_TRUE(board().plain_layout());
  EXPECT_FALSE(board().paged_in());
  Out(6, 0x0A);
  Out(6, 0x85);
  EXPECT_EQ(In(6), 0x0A) << "now address 0: address 1 took the second write";
  EXPECT_EQ(In(7), 0x05);
  EXPECT_TRUE(bench.unhandled().empty()) << testing::PrintToString(bench.unhandled());
}

TEST_F(FifoBoardTest, PageCommandsAtEitherOffset) {
  SwitchLayout();
  Out(3, 0x13);  // the serial poll status the probe looks for
  Out(6, 0x14);  // address 0
  for (const auto& [in, out] : std::vector<std::pair<u16, u16>>{{5, 10}, {10, 5}, {5, 5}, {10, 10}}) {
    SCOPED_TRACE("page in at " + std::to_string(in) + ", out at " + std::to_string(out));
    Out(in, 0x53);
    EXPECT_TRUE(board().paged_in());
    EXPECT_EQ(In(6), 0x13) << "paged in, offset 6 shows the serial poll status";
    Out(out, 0x52);
    EXPECT_FALSE(board().paged_in());
    EXPECT_EQ(In(6), 0x14);
  }
  EXPECT_TRUE(bench.unhandled().empty()) << testing::PrintToString(bench.unhandled());
}

TEST_F(FifoBoardTest, LineAndReceiveStatus) {
  SwitchLayout();
  // Controller in charge, the device addressed to listen.
  Outs({{5, 0x02}, {5, 0x00}, {4, 0x31}, {6, 0x15}, {6, 0xE0}, {5, 0x1E}, {5, 0x16}});
  Out(5, 0x53);
  EXPECT_EQ(In(0x1F) & 0x20, 0) << "no listener yet";
  Out(5, 0x52);
  for (u8 command : {0x3F, 0x25}) Out(0, command);
  Out(5, 0x53);
  EXPECT_EQ(In(0x1F) & 0x20, 0x20) << "the device listens";
  EXPECT_EQ(In(0x1B) & 0x08, 0) << "no byte waits";
  // The device talks, the board listens: its first byte waits in the data-in register.
  Out(5, 0x52);
  device.Respond("AB", true);
  for (u8 command : {0x3F, 0x35, 0x45}) Out(0, command);
  Out(5, 0x10);
  Out(5, 0x53);
  EXPECT_EQ(In(0x1B) & 0x08, 0x08);
  EXPECT_TRUE(bench.unhandled().empty()) << testing::PrintToString(bench.unhandled());
}

TEST_F(FifoBoardTest, ARejectedRequestFailsAndWritesNoAnswer) {
  SwitchLayout();
  sim::FifoFaults faults;
  faults.reject_after = 0;
  board().SetFaults(faults);
  for (u32 code : {sim::driver::kBlockWrite, sim::driver::kBlockRead}) {
    sim::driver::FifoBlockRecord record{};
    record.remaining = 10;
    record.port = kBase;
    std::vector<u8> out(sizeof record, 0xEE);
    u32 returned = 99;
    EXPECT_FALSE(bench.Request(code, &record, sizeof record, out.data(), static_cast<u32>(out.size()), &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out, std::vector<u8>(sizeof record, 0xEE));
  }
  EXPECT_TRUE(bench.unhandled().empty()) << "an injected fault, not a gap in the model";
}

// The library's block transfers on the FIFO board, every block request and
// its answer recorded.
class FifoRequestsTest : public ::testing::Test {
 protected:
  struct Exchange {
    sim::driver::FifoBlockRecord in;
    sim::driver::FifoBlockRecord out;
  };

  void SetUp() override {
    ResetLibraryState();
    bench = std::make_unique<InProcessBench>(FifoBench());
    device = std::make_unique<sim::ScriptedDevice>(&bench->bus(), "device", 5);
    platform::InstallDeviceHandler(&FifoRequestsTest::Handle, this);
    EnsureOpen();
    ieee488_initialize(21, 0);
    ASSERT_EQ(g_boards[0].has_fifo, 1);
  }
  void TearDown() override {
    ResetLibraryState();
    device.reset();
    bench.reset();
  }
  static bool Handle(void* self, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
    auto* t = static_cast<FifoRequestsTest*>(self);
    t->bench->clock().Advance(2);
    Exchange e{};
    const bool block = code == sim::driver::kBlockWrite || code == sim::driver::kBlockRead;
    if (block) std::memcpy(&e.in, in, sizeof e.in);
    const bool ok = t->bench->bench().Request(code, in, in_size, out, out_size, returned);
    if (block) {
      std::memcpy(&e.out, out, sizeof e.out);
      (code == sim::driver::kBlockWrite ? t->writes : t->reads).push_back(e);
    }
    return ok;
  }
  void Transmit(const char* text) {
    u32 status = 0;
    ieee488_transmit(text, static_cast<u32>(std::strlen(text)), &status);
    ASSERT_EQ(status, 0u) << text;
  }

  std::unique_ptr<InProcessBench> bench;
  std::unique_ptr<sim::ScriptedDevice> device;
  std::vector<Exchange> writes;
  std::vector<Exchange> reads;
};

TEST_F(FifoRequestsTest, AWriteMovesAtMost32BytesARequestAndIsDoneWhenAllAreOut) {
  std::vector<u8> block(100);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i * 7);
  Transmit("UNL MTA LISTEN 5");
  u32 status = 0;
  ieee488_tarray(block.data(), 100, 1, &status);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(writes.size(), 4u);
  u32 remaining = 100;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const u32 expected = std::min(remaining, 32u);
    EXPECT_EQ(writes[i].in.remaining, remaining);
    EXPECT_EQ(writes[i].out.moved, expected);
    EXPECT_EQ(writes[i].out.remaining, remaining - expected);
    EXPECT_EQ(writes[i].out.done, i + 1 == writes.size() ? 1 : 0);
    remaining -= expected;
  }
  ASSERT_EQ(device->received().size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(device->received()[i].value, block[i]);
    EXPECT_EQ(device->received()[i].eoi, i == 99);
  }
}

TEST_F(FifoRequestsTest, AReadDeliversAtMost256ARequestAndStopsAfterEnd) {
  std::string said(600, '\0');
  for (std::size_t i = 0; i < said.size(); ++i) said[i] = static_cast<char>(i);
  device->Respond(said, true);
  Transmit("UNL MLA TALK 5");
  std::vector<u8> buffer(1000);
  u32 got = 0, status = 0;
  ieee488_rarray(buffer.data(), 1000, &got, &status);
  EXPECT_EQ(status, GPBUS_STATUS_END);
  EXPECT_EQ(got, 600u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 600), said);
  // 1000 asked: one byte alone, the FIFO's 998, the last alone; END came with the FIFO's 599th.
  ASSERT_EQ(reads.size(), 3u);
  const u32 moved[] = {256, 256, 87};
  u32 remaining = 998;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(reads[i].in.remaining, remaining);
    EXPECT_EQ(reads[i].out.moved, moved[i]);
    remaining -= moved[i];
    EXPECT_EQ(reads[i].out.remaining, remaining);
    EXPECT_EQ(reads[i].out.carry, i == 2 ? sim::driver::kCarryEndSeen : 0);
    EXPECT_EQ(reads[i].out.done, i == 2 ? 1 : 0);
  }
}

}  // namespace
}  // namespace gpbus::test
