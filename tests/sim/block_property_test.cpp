// Block transfers exactly once: random blocks of 1 to 70,000 bytes, with and
// without END, sent with ieee488_tarray to a simulated listener and read
// with ieee488_rarray from a simulated talker, on the plain board, the FIFO
// board, the extended board and a foreign board. Every byte arrives once and in order, END
// only on the last byte when asked, and the caller's buffer is untouched
// past the count. On the FIFO board the injected faults (a stall, no
// listener, an early END, a rejected request) end a block with the bytes
// moved before them, each still once and in order. Seeded and on the
// virtual clock: every run is the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/fifo_board.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/scripted_device.h"
#include "platform/platform.h"
#include "support/foreign_fixture.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

using Bytes = std::vector<u8>;

constexpr u32 kLongest = 70000;
constexpr int kDevice = 5;
constexpr std::size_t kGuard = 16;
constexpr u8 kGuardByte = 0xA5;

// Fewer and shorter blocks where each byte costs much more: in the
// sanitizer builds the FIFO board alone gets the longest block (its
// counter's third byte), the byte-by-byte paths blocks of at most 4096.
#if defined(GPB_SLOW_BUILD)
constexpr int kCases = 24;
constexpr int kFaultCases = 10;
constexpr u32 kLongestByteByByte = 4096;
#else
constexpr int kCases = 200;
constexpr int kFaultCases = 40;
constexpr u32 kLongestByteByByte = kLongest;
#endif

// Block sizes up to longest: the edges every path treats apart (odd and
// even, the FIFO path's least count, the driver's 32 and 256, dma2's 16
// bits), then random sizes spread evenly over their logarithm, so that
// short and long blocks both come often.
class Sizes {
 public:
  Sizes(u32 seed, u32 longest) : random_(seed), longest_(longest) {
    static constexpr u32 kEdges[] = {1, 2, 3, 4, 5, 6, 31, 32, 33, 34, 35, 255, 256, 257, 258, 259, 65535, 65536, kLongest};
    for (u32 n : kEdges) {
      if (n <= longest) edges_.push_back(n);
    }
  }
  u32 Next() {
    if (edge_ < edges_.size()) return edges_[edge_++];
    std::uniform_real_distribution<double> log_size(0.0, std::log(static_cast<double>(longest_)));
    return std::clamp(static_cast<u32>(std::exp(log_size(random_))), 1u, longest_);
  }
  Bytes Block(u32 n) {
    Bytes b(n);
    for (u8& x : b) x = static_cast<u8>(random_());
    return b;
  }
  bool Coin() { return (random_() & 1) != 0; }
  u32 Below(u32 n) { return static_cast<u32>(random_() % n); }

 private:
  std::mt19937 random_;
  u32 longest_;
  std::vector<u32> edges_;
  std::size_t edge_ = 0;
};

// The bytes a device heard, and where END came with them.
struct Heard {
  Bytes bytes;
  std::vector<std::size_t> ends;
};

// What one path needs: a way to address the device and to see what it heard or to give it a response.
class Path {
 public:
  virtual ~Path() = default;
  virtual Heard TakeHeard() = 0;
  virtual void Respond(const Bytes& bytes, bool eoi) = 0;
  virtual bool ResponseLeft() = 0;

  void Address(const char* text) {
    u32 status = 0;
    ieee488_transmit(text, static_cast<u32>(std::strlen(text)), &status);
    ASSERT_EQ(status, 0u) << text;
  }
};

class NativePath final : public Path {
 public:
  explicit NativePath(const char* kind) {
    ResetLibraryState();
    sim::BenchLayout layout;
    layout.boards.push_back({0, kind, 0x2B8, 1, true, -1});
    bench_ = std::make_unique<InProcessBench>(layout);
    device_ = std::make_unique<sim::ScriptedDevice>(&bench_->bus(), "device", kDevice);
    EnsureOpen();
    ieee488_initialize(21, 0);
  }
  ~NativePath() override {
    ResetLibraryState();
    device_.reset();
    bench_.reset();
  }
  Heard TakeHeard() override {
    Heard heard;
    for (const sim::BusByte& b : device_->received()) {
      if (b.eoi) heard.ends.push_back(heard.bytes.size());
      heard.bytes.push_back(b.value);
    }
    device_->ClearReceived();
    return heard;
  }
  void Respond(const Bytes& bytes, bool eoi) override { device_->Respond(std::string(bytes.begin(), bytes.end()), eoi); }
  bool ResponseLeft() override { return device_->OutputWaiting(); }
  sim::FifoBoard* fifo() { return dynamic_cast<sim::FifoBoard*>(bench_->bench().board(0)); }

 private:
  std::unique_ptr<InProcessBench> bench_;
  std::unique_ptr<sim::ScriptedDevice> device_;
};

// Board 0 bound to foreign board 0 of the simulated foreign library, with the device on its bus.
class ForeignPath final : public Path {
 public:
  ForeignPath() {
    RemoveForeignLibraries();
    ResetLibraryState();
    platform::InstallVirtualClock(&clock_);
    device_handler_ = std::make_unique<ScriptedDevice>();  // a port driver, unused by the foreign board
    sim_ = std::make_unique<ForeignSim>(InstallForeignLibrary(ForeignPlace::kByName, ForeignBuild::kAccepted));
    sim_->SetBoards(0x1);
    EnsureOpen();
    device_ = Fn<i32 (*)(i32, i32, i32)>("gpbsim_foreign_add_device")(0, kDevice, -1);
    ieee488_initialize(21, 0);
  }
  ~ForeignPath() override {
    sim_.reset();
    ResetLibraryState();
    device_handler_.reset();
    platform::InstallVirtualClock(nullptr);
    RemoveForeignLibraries();
  }
  bool ready() const { return sim_->loaded() && g_boards[0].foreign_board == 0 && device_ >= 0; }
  Heard TakeHeard() override {
    auto received = Fn<i32 (*)(i32, char*, i32)>("gpbsim_foreign_device_received");
    auto eoi = Fn<i32 (*)(i32, i32*, i32)>("gpbsim_foreign_device_eoi");
    Heard heard;
    const i32 n = received(device_, nullptr, 0);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    received(device_, text.data(), n + 1);
    heard.bytes.assign(text.begin(), text.begin() + n);
    const i32 ends = eoi(device_, nullptr, 0);
    std::vector<i32> positions(static_cast<std::size_t>(ends));
    eoi(device_, positions.data(), ends);
    heard.ends.assign(positions.begin(), positions.end());
    Fn<void (*)(i32)>("gpbsim_foreign_device_clear")(device_);
    return heard;
  }
  void Respond(const Bytes& bytes, bool eoi) override {
    Fn<void (*)(i32, const char*, i32, i32)>("gpbsim_foreign_device_respond")(
        device_, reinterpret_cast<const char*>(bytes.data()), static_cast<i32>(bytes.size()), eoi ? 1 : 0);
  }
  bool ResponseLeft() override { return Fn<i32 (*)(i32)>("gpbsim_foreign_device_output_waiting")(device_) != 0; }

 private:
  template <typename F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(sim_->Symbol(name));
  }
  platform::VirtualClock clock_;
  std::unique_ptr<ScriptedDevice> device_handler_;
  std::unique_ptr<ForeignSim> sim_;
  i32 device_ = -1;
};

// Sends block, with END when eoi, and checks what the device heard.
void CheckSend(Path& path, const Bytes& block, bool eoi) {
  path.Address("UNL MTA LISTEN 5");
  u32 stored = 0xDEAD;
  const u32 status = ieee488_tarray(block.data(), static_cast<u32>(block.size()), eoi ? 1 : 0, &stored);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(stored, status);
  const Heard heard = path.TakeHeard();
  ASSERT_EQ(heard.bytes.size(), block.size());
  EXPECT_TRUE(heard.bytes == block) << "first difference at "
                                    << (std::mismatch(block.begin(), block.end(), heard.bytes.begin()).first - block.begin());
  EXPECT_EQ(heard.ends, eoi ? std::vector<std::size_t>{block.size() - 1} : std::vector<std::size_t>{});
}

// The device answers with talker (END on its last byte when eoi); the board
// reads count bytes of it.
void CheckReceive(Path& path, const Bytes& talker, bool eoi, u32 count) {
  path.Respond(talker, eoi);
  path.Address("UNL MLA TALK 5");
  Bytes buffer(count + kGuard, kGuardByte);
  u32 got = 0xDEAD, stored = 0xDEAD;
  const u32 status = ieee488_rarray(buffer.data(), count, &got, &stored);
  EXPECT_EQ(stored, status);
  const bool ends_early = eoi && talker.size() <= count;
  EXPECT_EQ(status, ends_early ? GPBUS_STATUS_END : 0u);
  const std::size_t expected = std::min<std::size_t>(talker.size(), count);
  ASSERT_EQ(got, expected);
  EXPECT_TRUE(std::equal(talker.begin(), talker.begin() + static_cast<long>(expected), buffer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + count, buffer.end(), [](u8 x) { return x == kGuardByte; }))
      << "written past the count";
}

void RunCases(Path& path, u32 seed, int cases, u32 longest) {
  Sizes sizes(seed, longest);
  for (int i = 0; i < cases && !testing::Test::HasFatalFailure(); ++i) {
    const u32 n = sizes.Next();
    const bool eoi = sizes.Coin();
    const Bytes block = sizes.Block(n);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(n) + " bytes" + (eoi ? " with END" : ""));
    CheckSend(path, block, eoi);
    // The talker says exactly the count, or ends early with END.
    const bool early = eoi && n > 1 && sizes.Coin();
    const Bytes said(block.begin(), block.begin() + (early ? 1 + sizes.Below(n - 1) : n));
    CheckReceive(path, said, eoi, n);
    EXPECT_FALSE(path.ResponseLeft()) << "the talker still holds bytes";
  }
}

TEST(BlockExactlyOnce, PlainBoard) {
  NativePath path("plain");
  RunCases(path, 11, kCases, kLongestByteByByte);
}

TEST(BlockExactlyOnce, PlainBoardWithoutSingleByteReads) {
  NativePath path("plain");
  g_process.settings.new_bi = 0;
  RunCases(path, 12, kCases / 4, kLongestByteByByte);
}

TEST(BlockExactlyOnce, FifoBoard) {
  NativePath path("fifo");
  ASSERT_EQ(g_boards[0].has_fifo, 1);
  RunCases(path, 13, kCases, kLongest);
}

TEST(BlockExactlyOnce, ExtendedBoard) {
  NativePath path("extended");
  ASSERT_EQ(g_boards[0].ext_enabled, 1);
  RunCases(path, 16, kCases, kLongest);
}

TEST(BlockExactlyOnce, ForeignBoard) {
  ForeignPath path;
  ASSERT_TRUE(path.ready());
  RunCases(path, 14, kCases / 2, kLongestByteByByte);
}

// One fault at a random byte of a block on a fresh FIFO bench: the bytes
// before it arrive, once and in order, and the block ends with the fault's
// status.
TEST(BlockExactlyOnce, FifoBoardFaults) {
  Sizes sizes(15, kLongest);
  constexpr u32 kFaultTimeoutMs = 50;
  for (int i = 0; i < kFaultCases && !testing::Test::HasFatalFailure(); ++i) {
    const u32 n = 6 + sizes.Below(kLongest / 8);
    const Bytes block = sizes.Block(n);
    const u32 at = sizes.Below(n - 4);  // a byte of the FIFO's part
    const int kind = static_cast<int>(sizes.Below(4));
    const bool send = kind != 2 && sizes.Coin();  // an early END is a receive's fault
    SCOPED_TRACE("fault case " + std::to_string(i) + ": kind " + std::to_string(kind) + " at " + std::to_string(at) +
                 " of " + std::to_string(n) + (send ? ", send" : ", receive"));
    NativePath path("fifo");
    g_boards[0].timeout_ms = kFaultTimeoutMs;
    sim::FifoFaults faults;
    // A request moves at most 32 bytes of a write and 256 of a read: the
    // rejection comes before the byte at.
    switch (kind) {
      case 0: faults.stall_after = at; break;
      case 1: (send ? faults.no_listener_at : faults.stall_after) = at; break;  // receiving, no listener is a stall
      case 2: faults.end_at = at; break;
      default: faults.reject_after = at / (send ? 64 : 512); break;
    }
    path.fifo()->SetFaults(faults);
    if (send) {
      path.Address("UNL MTA LISTEN 5");
      u32 status = 0;
      ieee488_tarray(block.data(), n, 1, &status);
      EXPECT_EQ(status, GPBUS_STATUS_TIMEOUT);
      const Heard heard = path.TakeHeard();
      ASSERT_LT(heard.bytes.size(), block.size());
      EXPECT_TRUE(std::equal(heard.bytes.begin(), heard.bytes.end(), block.begin())) << "a prefix, once";
      EXPECT_TRUE(heard.ends.empty()) << "END only with the last byte";
      if (kind < 2) {
        EXPECT_EQ(heard.bytes.size(), n % 2 + at) << "the odd first byte, then the FIFO's";
      }
    } else {
      path.Respond(block, true);
      path.Address("UNL MLA TALK 5");
      Bytes buffer(n + kGuard, kGuardByte);
      u32 got = 0, status = 0;
      ieee488_rarray(buffer.data(), n, &got, &status);
      const u32 before = 1 + n % 2;  // the bytes read before the FIFO's part
      if (kind == 2) {
        EXPECT_EQ(status, GPBUS_STATUS_END);
        EXPECT_EQ(got, before + at + 1);
      } else {
        EXPECT_EQ(status, GPBUS_STATUS_TIMEOUT);
        if (kind < 2) {
          EXPECT_EQ(got, before + at);
        }
        EXPECT_LT(got, n);
      }
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, block.begin())) << "a prefix, once";
      EXPECT_TRUE(std::all_of(buffer.begin() + n, buffer.end(), [](u8 x) { return x == kGuardByte; }));
    }
  }
}

}  // namespace
}  // namespace gpbus::test
