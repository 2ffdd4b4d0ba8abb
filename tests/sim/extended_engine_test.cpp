// The extended board's engines against the simulated extension block: the
// register sequences at the edges (empty, one, two and three bytes, the
// single-byte word, the level search's probes), the halt recovery's
// rewinds, halts, stalls and a vanishing listener, and the receive
// engine's chunks, END, IEEE488_RARRHOLDOFF, IEEE488_RARRTCSE and the
// "one byte less" of a pass another controller ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/extended_bench.h"

namespace gpbus::test {
namespace {

constexpr u16 kBase = 0x2B8;
constexpr u16 kFifoData = 0x1000;
constexpr u16 kFifoParam = 0x1004;
constexpr u16 kFifoCommand = 0x1006;
constexpr u16 kChunkCounter = 0x2002;
constexpr u16 kTransferStatus = 0x2004;
constexpr u16 kRxOneLess = 0x0001;
constexpr u16 kStrobe0 = 0x3000;
constexpr u16 kStrobe4 = 0x3004;

std::vector<u8> Pattern(u32 count, u8 first = 0x10) {
  std::vector<u8> data(count);
  for (u32 i = 0; i < count; ++i) data[i] = static_cast<u8>(first + i * 7);
  return data;
}

std::vector<u8> Values(const std::vector<sim::BusByte>& bytes) {
  std::vector<u8> values;
  for (const sim::BusByte& b : bytes) values.push_back(b.value);
  return values;
}

// Another controller on the cable, the one control went to: once the
// device has sent after bytes it takes the bus and sends UNL UNT.
class OtherController final : public sim::Party {
 public:
  OtherController(sim::Bus* bus, const sim::ScriptedDevice* device, std::size_t after)
      : bus_(bus), device_(device), after_(after) {
    bus_->Attach(this);
  }
  ~OtherController() override { bus_->Detach(this); }
  std::string Name() const override { return "other controller"; }
  bool ListenerActive() const override { return false; }
  bool Accept(const sim::BusByte&) override { return true; }
  void Tick() override {
    if (done_ || device_->sent_count() < after_) return;
    done_ = true;
    bus_->SetAtn(true);
    bus_->Offer(this, 0x3F, false);
    bus_->Offer(this, 0x5F, false);
  }

 private:
  sim::Bus* bus_;
  const sim::ScriptedDevice* device_;
  std::size_t after_;
  bool done_ = false;
};

class ExtendedEngineTest : public ExtendedBenchTest {
 protected:
  // The parameter values written after selecting parameter p.
  std::vector<u32> ParamWrites(u16 p) const {
    std::vector<u32> values;
    bool selected = false;
    for (const Access& a : accesses) {
      if (a.code != kCodePortOut16) continue;
      if (a.offset == kFifoCommand) selected = a.value == 0x0100u + p;
      if (a.offset == kFifoParam && selected) values.push_back(a.value);
    }
    return values;
  }
  void FillFifo(u32 words) {
    for (u32 i = 0; i < words; ++i) bench->bench().Out16(kBase + kFifoData, static_cast<u16>(i));
  }
};

TEST_F(ExtendedEngineTest, InitialisationFindsTheBlockAndMeasuresTheFifo) {
  for (u16 depth : {2, 4, 64, 1024}) {
    Start(depth);
    EXPECT_EQ(g_boards[0].ext_present, 1) << depth;
    EXPECT_EQ(g_boards[0].has_fifo, 0) << depth;
    EXPECT_EQ(g_boards[0].fifo_depth, depth);
    EXPECT_EQ(g_boards[0].fifo_limit, depth - 1);
    EXPECT_EQ(board().words_held(), 0u) << "the measurement's words are dropped";
  }
  // The probe's byte at 0x2006 is the line-status word's low byte.
  BoardTalks();
  const u8 byte = bench->bench().In8(kBase + 0x2006);
  EXPECT_EQ(byte & 0xC0, 0x40);
  EXPECT_EQ(byte & 0x03, 0x02) << "a listener is on the cable";
  EXPECT_EQ(bench->bench().In16(kBase + 0x2006), byte);
  device->VanishAfter(0);
  EXPECT_EQ(bench->bench().In16(kBase + 0x2006) & 0x03, 0);
}

// Every depth the bring-up can measure; at a few that are no power of
// two every level, at the others the levels around the edges and the middle.
TEST_F(ExtendedEngineTest, LevelSearchesFindTheWordsHeldAtEveryDepth) {
  const std::vector<u16> every_level = {3, 5, 6, 7, 12, 100, 500, 1023};
  for (u32 d = 2; d <= 1024; ++d) {
    const u16 depth = static_cast<u16>(d);
    Start(depth);
    ASSERT_EQ(g_boards[0].fifo_depth, depth);
    CallFrame<kEngineFrame> frame(nullptr);
    std::vector<u32> levels = {0u, 1u, d / 2 - 1, d / 2, d / 2 + 1, d - 2, d - 1, d};
    if (std::find(every_level.begin(), every_level.end(), depth) != every_level.end()) {
      levels.clear();
      for (u32 held = 0; held <= d; ++held) levels.push_back(held);
    }
    for (u32 held : levels) {
      if (held > d) continue;
      bench->bench().Out16(kBase + kFifoCommand, 0x0007);
      FillFifo(held);
      ASSERT_EQ(TxFifoLevel(0), static_cast<i32>(2 * held)) << "depth " << depth << ", words " << held;
      ASSERT_EQ(RxFifoLevel(0), static_cast<i32>(2 * held)) << "depth " << depth << ", words " << held;
    }
  }
}

TEST_F(ExtendedEngineTest, LevelSearchOfDepth512ProbesNineThresholdsAndNoneWhenFull) {
  Start(512);
  CallFrame<kEngineFrame> frame(nullptr);
  FillFifo(100);
  Record();
  EXPECT_EQ(TxFifoLevel(0), 200);
  const std::vector<u32> probes = ParamWrites(1);
  ASSERT_EQ(probes.size(), 9u);
  EXPECT_EQ(probes[0], 256u);
  EXPECT_TRUE(probes[1] == 128u || probes[1] == 384u) << probes[1];
  for (std::size_t i = 1; i < probes.size(); ++i) {
    const u32 step = 256u >> i;
    EXPECT_EQ(probes[i] > probes[i - 1] ? probes[i] - probes[i - 1] : probes[i - 1] - probes[i], step) << i;
  }
  FillFifo(412);
  Record();
  EXPECT_EQ(TxFifoLevel(0), 1024);
  EXPECT_EQ(RxFifoLevel(0), 1024);
  EXPECT_TRUE(ParamWrites(1).empty() && ParamWrites(3).empty()) << "full: no search";
}

TEST_F(ExtendedEngineTest, EmptyBlockWritesOnlyTheStopStrobe) {
  Start(16);
  BoardTalks();
  CallFrame<kEngineFrame> frame(nullptr);
  g_boards[0].block_mark = 7;
  Record();
  ExtendedTransmit(0, nullptr, 0);
  ASSERT_EQ(accesses.size(), 1u);
  EXPECT_EQ(accesses[0].code, kCodePortOut8);
  EXPECT_EQ(accesses[0].offset, kStrobe0);
  EXPECT_EQ(g_boards[0].block_mark, 0u);
}

TEST_F(ExtendedEngineTest, ShortBlocksGoAsWordsAndASingleByte) {
  struct Case {
    std::vector<u8> data;
    bool eoi;
    std::vector<u32> words;  // written to the FIFO
    int singles;             // single-byte phases (parameter 0 set to 1)
  };
  const Case cases[] = {
      {{0x80}, false, {0xFF80}, 1},  // the single byte sign-extended
      {{0x41}, false, {0x0041}, 1},
      {{0x41}, true, {0x0041}, 1},
      {{0x11, 0x22}, false, {0x2211}, 0},  // one fill, every word of it
      {{0x11, 0x22, 0x33}, false, {0x2211, 0x0033}, 1},
      {{0x11, 0x22, 0x33}, true, {0x2211, 0x0033}, 1},
      {{0x11, 0x22, 0x33, 0x44}, true, {0x2211, 0x0033, 0x0044}, 2},
  };
  Start(16);
  for (const Case& c : cases) {
    NewDevice();
    BoardTalks();
    Record();
    const u32 count = static_cast<u32>(c.data.size());
    EXPECT_EQ(ExtendedBlockTransmit(c.data.data(), count, c.eoi), 0u);
    EXPECT_EQ(g_boards[0].block_total, count);
    EXPECT_EQ(Written16(kFifoData), c.words);
    const std::vector<u32> single = ParamWrites(0);
    EXPECT_EQ(std::count(single.begin(), single.end(), 1u), c.singles) << count << " eoi " << c.eoi;
    ASSERT_EQ(Values(device->received()), c.data);
    for (u32 i = 0; i < count; ++i) {
      EXPECT_EQ(device->received()[i].eoi, c.eoi && i + 1 == count) << count << " byte " << i;
    }
  }
}

TEST_F(ExtendedEngineTest, SetUpWritesTheParametersThenStrobeSeven) {
  Start(64);
  BoardTalks();
  Record();
  const u8 byte = 0x41;
  ExtendedBlockTransmit(&byte, 1, false);
  std::vector<u32> commands;
  for (const Access& a : accesses) {
    if (a.code == kCodePortOut16 && (a.offset == kFifoCommand || a.offset == kFifoParam)) commands.push_back(a.value);
    if (a.code == kCodePortOut8 && a.offset == 0x3007) break;
  }
  EXPECT_EQ(commands, (std::vector<u32>{0x0002, 0x0100, 0, 0x0101, 32, 0x0104, 0x0100, 0x0701}));
}

// A slow engine and a block of one fill: the halt finds three words held.
// Refusing a high byte leaves "one byte less" clear and winds back 7 bytes;
// refusing a low byte leaves it set and winds back 6.
TEST_F(ExtendedEngineTest, HaltWindsBackTheBytesHeldAndTheRefusedOne) {
  struct Case {
    u64 refused;  // the engine's byte number
    u32 back;
  };
  const std::vector<u8> data = Pattern(8);
  for (const Case c : {Case{1, 7}, Case{2, 6}}) {
    Start(8, 50);
    BoardTalks();
    board().HaltAt(c.refused);
    Record();
    EXPECT_EQ(ExtendedBlockTransmit(data.data(), 8, false), 0u);
    const std::vector<u32> words = Written16(kFifoData);
    ASSERT_GT(words.size(), 4u);
    const u32 from = 8 - c.back;
    EXPECT_EQ(words[4], static_cast<u32>(data[from] | data[from + 1] << 8)) << "refused byte " << c.refused;
    EXPECT_EQ(Values(device->received()), data) << "every byte once, in order";
    EXPECT_EQ(g_boards[0].block_total, 8u);
  }
}

TEST_F(ExtendedEngineTest, HaltBeforeTheFirstByteSendsNothing) {
  struct Case {
    u32 count;
    bool eoi;
  };
  const std::vector<u8> data = Pattern(40);
  for (const Case c : {Case{40, false}, Case{2, false}, Case{1, false}, Case{1, true}, Case{40, true}}) {
    Start(16);
    BoardTalks();
    board().HaltAt(0);
    EXPECT_EQ(ExtendedBlockTransmit(data.data(), c.count, c.eoi), 2u) << c.count;
    EXPECT_EQ(g_boards[0].block_total, 0u);
    EXPECT_TRUE(device->received().empty());
  }
}

TEST_F(ExtendedEngineTest, StallAndVanishingListenerEndInATimeOutCountingWhatWentOut) {
  const std::vector<u8> data = Pattern(300);
  Start(64);
  g_boards[0].timeout_ms = 50;
  for (bool vanish : {false, true}) {
    NewDevice();
    BoardTalks();
    if (vanish) {
      device->VanishAfter(90);
    } else {
      board().StallAt(90);
    }
    const u64 started = bench->NowUs();
    EXPECT_EQ(ExtendedBlockTransmit(data.data(), 300, true), kStatusTimeout);
    EXPECT_EQ(g_boards[0].block_total, 90u) << vanish;
    EXPECT_EQ(Values(device->received()), std::vector<u8>(data.begin(), data.begin() + 90));
    if (!vanish) {
      EXPECT_GE(bench->NowUs() - started, 50000u) << "no progress for the time-out";
    }
    EXPECT_EQ(board().words_held(), 0u) << "the transmit side is left clear";
    board().ClearFaults();
    bench->bench().Out8(kBase + kStrobe0, 0);
  }
}

// A listener that refuses every byte from a point on: the halts wind the
// block back again and again, but only bytes that leave restart the clock,
// so the call ends within its time-out (plus one pass of the engine's
// loop, and give or take a step of a coarse tick count) with the bytes it
// took; at every depth, with the refusal early or late in a fill, or of
// the odd last byte, whose phase runs on one clock whatever its halts.
TEST_F(ExtendedEngineTest, AListenerThatKeepsRefusingEndsInATimeOut) {
  // The block's fill and the bytes before the refusal take under a
  // millisecond here, one pass of the loop far less.
  constexpr u64 kBeforeAndOnePassUs = 2000;
  struct Case {
    u32 count;
    u32 took;  // the bytes before the first refused one
  };
  const Case cases[] = {{200, 0}, {200, 4}, {200, 37}, {5, 4}, {39, 38}};
  for (u16 depth : {2, 3, 16, 100, 512}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << ", " << c.count << " bytes, refusing from byte "
                                      << c.took);
      const std::vector<u8> data = Pattern(c.count);
      Start(depth);
      const u32 timeout_ms = TimeoutOfAtLeast(12);
      g_boards[0].timeout_ms = timeout_ms;
      BoardTalks();
      // Each refusal counts as a byte the engine took; far more than fit in the time-out.
      for (u32 k = 0; k < 200000; ++k) board().HaltAt(c.took + k);
      const u64 started = bench->NowUs();
      const u32 status = ExtendedBlockTransmit(data.data(), c.count, true);
      const u64 elapsed = bench->NowUs() - started;
      EXPECT_EQ(Values(device->received()), std::vector<u8>(data.begin(), data.begin() + c.took));
      EXPECT_EQ(g_boards[0].block_total, c.took);
      if (c.took == 0) {
        EXPECT_EQ(status, kStatusNotAddressed) << "nothing went out";
        continue;
      }
      EXPECT_EQ(status, kStatusTimeout);
      EXPECT_GE(elapsed + TickStepUs(), timeout_ms * 1000u);
      EXPECT_LE(elapsed, timeout_ms * 1000u + TickStepUs() + kBeforeAndOnePassUs);
      EXPECT_EQ(board().words_held(), 0u) << "the transmit side is left clear";
    }
  }
}

TEST_F(ExtendedEngineTest, ReceiveOneByteComesFromTheChipWithoutAChunk) {
  Start(512);
  BoardListens();
  device->Respond("AB", false);
  Record();
  u8 buffer[3] = {0, 0, 0};
  u32 got = 0;
  EXPECT_EQ(ExtendedBlockReceive(buffer, 1, &got), 0u);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 'A');
  EXPECT_EQ(buffer[1], 0);
  EXPECT_TRUE(Written16(kChunkCounter).empty());
}

TEST_F(ExtendedEngineTest, ReceiveEndOnTheFirstByteEndsAtOnce) {
  Start(512);
  BoardListens();
  device->Respond("Z", true);
  Record();
  u8 buffer[10] = {};
  u32 got = 0;
  EXPECT_EQ(ExtendedBlockReceive(buffer, 10, &got), kStatusEnd);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_TRUE(Written16(kChunkCounter).empty());
}

// count 100 with fifo_limit 511: the first byte from the chip, then a chunk
// of 98 emptied as 49 words, then the last byte alone.
TEST_F(ExtendedEngineTest, ReceiveHundredBytesInAChunkOfNinetyEight) {
  Start(512);
  BoardListens();
  const std::vector<u8> data = Pattern(100);
  device->Respond(std::string(data.begin(), data.end()), false);
  Record();
  std::vector<u8> buffer(100);
  u32 got = 0;
  EXPECT_EQ(ExtendedBlockReceive(buffer.data(), 100, &got), 0u);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(Written16(kChunkCounter), (std::vector<u32>{0xFFFF & ~98u, 0xFFFF & ~1u}));
  EXPECT_EQ(Recorded(kCodePortIn16, kFifoData).size(), 49u);
}

// A pass that stops after some bytes starts again; with source-delay mode
// there is no first-byte wait to time out, so the clock of the last
// progress runs on through the passes that bring nothing.
TEST_F(ExtendedEngineTest, ReceiveEndsInATimeOutWhenTheTalkerIsGone) {
  for (const bool sd : {false, true}) {
    Start(64);
    g_boards[0].timeout_ms = 20;
    SetSourceDelay(sd);
    BoardListens();
    const std::vector<u8> data = Pattern(200);
    device->VanishAfter(77);
    device->Respond(std::string(data.begin(), data.end()), false);
    std::vector<u8> buffer(200);
    u32 got = 0;
    const u64 started = bench->NowUs();
    EXPECT_EQ(ExtendedBlockReceive(buffer.data(), 200, &got), kStatusTimeout) << "sd " << sd;
    EXPECT_EQ(got, 77u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 77, buffer.begin()));
    EXPECT_LT(bench->NowUs() - started, 200000u) << "one time-out, not one a pass";
  }
}

TEST_F(ExtendedEngineTest, ReceiveNotListenerGivesTwo) {
  Start(64);
  BoardTalks();
  u8 buffer[4] = {};
  u32 got = 9;
  EXPECT_EQ(ExtendedBlockReceive(buffer, 4, &got), kStatusNotAddressed);
  EXPECT_EQ(got, 0u);
}

// With IEEE488_RARRHOLDOFF the pass ends without its strobe: the talker
// stays held off, its next byte not taken; without it the chip takes the
// next byte into its data register.
TEST_F(ExtendedEngineTest, HoldOffLeavesOutTheEndStrobe) {
  for (const bool sd : {false, true}) {
    for (const u16 holdoff : {u16{0}, u16{1}}) {
      Start(64);
      SetSourceDelay(sd);
      IEEE488_RARRHOLDOFF[0] = holdoff;
      BoardListens();
      const std::vector<u8> data = Pattern(30);
      device->Respond(std::string(data.begin(), data.end()), false);
      Record();
      std::vector<u8> buffer(20);
      u32 got = 0;
      EXPECT_EQ(ExtendedBlockReceive(buffer.data(), 20, &got), 0u);
      EXPECT_EQ(got, 20u);
      EXPECT_EQ(buffer, std::vector<u8>(data.begin(), data.begin() + 20));
      const std::size_t end_strobes = sd ? Strobes(kStrobe4) : Strobes(kStrobe0) - 1;  // less the pass start's
      EXPECT_EQ(end_strobes, holdoff ? 0u : 1u) << "sd " << sd << " holdoff " << holdoff;
      bench->bus().Service();  // the bus moves on
      const bool released = !holdoff && !sd;
      EXPECT_EQ(device->sent_count(), released ? 21u : 20u) << "sd " << sd << " holdoff " << holdoff;
      IEEE488_RARRHOLDOFF[0] = 0;
    }
  }
}

TEST_F(ExtendedEngineTest, TakeControlOnlyWhenControllerInCharge) {
  for (const bool passed : {false, true}) {
    Start(64);
    IEEE488_RARRTCSE[0] = 1;
    // With TCT control goes to the device when ATN is released.
    Run(passed ? "UNL UNT MLA TALK 5 TCT" : "UNL UNT MLA TALK 5");
    device->Respond("0123456789", false);
    Record();
    u8 buffer[10] = {};
    u32 got = 0;
    EXPECT_EQ(ExtendedBlockReceive(buffer, 10, &got), 0u);
    EXPECT_EQ(got, 10u);
    const std::vector<Access> aux = Recorded(kCodePortOut8, 0x0005);
    if (passed) {
      EXPECT_TRUE(aux.empty());
    } else {
      ASSERT_EQ(aux.size(), 1u);
      EXPECT_EQ(aux[0].value, 0x11u);
    }
    IEEE488_RARRTCSE[0] = 0;
  }
}

// The receive status "one byte less": another controller's command that
// ends a pass is counted in the FIFO level, and the pass stores the level
// less one, as data only, whether that byte is a word's high half or an
// odd byte of its own (the device's bytes after the chip's first: 14 and
// 15; with source-delay mode 15 and 14); the board's own take control sets
// it with nothing counted, and then the whole level is data.
TEST_F(ExtendedEngineTest, ReceiveOneByteLessLeavesOutTheOtherControllersCommand) {
  struct Case {
    bool sd;
    bool other_controller;  // else the board takes control (IEEE488_RARRTCSE)
    std::size_t sent;       // the device's bytes before the pass ends
    u32 status;
  };
  const Case cases[] = {
      {false, true, 15, kStatusTimeout}, {false, true, 16, kStatusTimeout}, {true, true, 15, kStatusTimeout},
      {true, true, 16, kStatusTimeout},  {false, false, 11, kStatusEnd},    {true, false, 12, kStatusEnd},
  };
  for (const Case& c : cases) {
    Start(64);
    g_boards[0].timeout_ms = 20;
    SetSourceDelay(c.sd);
    const std::vector<u8> data = Pattern(50);
    if (c.other_controller) {
      Run("UNL UNT MLA TALK 5 TCT");
      device->Respond(std::string(data.begin(), data.end()), false);
    } else {
      IEEE488_RARRTCSE[0] = 1;
      BoardListens();
      device->Respond(std::string(data.begin(), data.begin() + static_cast<long>(c.sent)), true);
    }
    OtherController other(&bench->bus(), device.get(), c.other_controller ? c.sent : data.size() + 1);
    Record();
    std::vector<u8> buffer(40);
    u32 got = 0;
    const std::string where = "sd " + std::to_string(c.sd) + " other " + std::to_string(c.other_controller) +
                              " sent " + std::to_string(c.sent);
    EXPECT_EQ(ExtendedBlockReceive(buffer.data(), 40, &got), c.status) << where;
    EXPECT_EQ(got, c.sent) << where;
    buffer.resize(got);
    EXPECT_EQ(buffer, std::vector<u8>(data.begin(), data.begin() + static_cast<long>(c.sent))) << where;
    const std::vector<Access> reads = Recorded(kCodePortIn16, kTransferStatus);
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const Access& a) { return (a.value & kRxOneLess) != 0; }))
        << where << ": the status was never set";
    IEEE488_RARRTCSE[0] = 0;
  }
}

}  // namespace
}  // namespace gpbus::test
