// Random blocks through the extended board's engines, seeded and on the
// virtual clock: 1 to 5,000 bytes, every FIFO depth from 2 to 1024, engine speeds,
// source-delay mode, halts, stalls and devices that vanish mid-block. Every
// byte reaches the listener exactly once and in order, EOI comes only with
// the last byte when asked, and status and block_total say what happened;
// received blocks land in a buffer with guard bytes on both sides, and
// every byte the talker let go is stored or still waits in the chip. Odd
// cases run through the operations, ieee488_tarray and ieee488_rarray,
// even ones through the engines' own frame.
//
// GPB_PROPERTY_CASES cases (the build sets it), or $GPBUS_PROPERTY_CASES.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/extended_bench.h"

#ifndef GPB_PROPERTY_CASES
#define GPB_PROPERTY_CASES 10000
#endif

namespace gpbus::test {
namespace {

constexpr u64 kSeed = 0x6A09E667F3BCC908u;
constexpr u32 kLeastTimeoutMs = 12;  // far more than a byte's wait on the bench
constexpr u32 kGuard = 16;
constexpr u8 kGuardByte = 0xA5;
// The depths the bring-up accepts: 2 to 1024 words.
constexpr u32 kLeastDepth = 2;
constexpr u32 kDepths = 1023;

int Cases() {
  if (const char* text = std::getenv("GPBUS_PROPERTY_CASES")) return std::atoi(text);
  return GPB_PROPERTY_CASES;
}

// splitmix64: the same numbers on every platform.
class Random {
 public:
  explicit Random(u64 seed) : state_(seed) {}
  u64 Next() {
    u64 z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  u32 Below(u32 n) { return static_cast<u32>(Next() % n); }
  bool Percent(u32 p) { return Below(100) < p; }
  // Mostly 1 to 5,000, often short.
  u32 Count() { return Percent(25) ? 1 + Below(12) : 1 + Below(5000); }
  std::vector<u8> Bytes(u32 n) {
    std::vector<u8> bytes(n);
    for (u8& b : bytes) b = static_cast<u8>(Next());
    return bytes;
  }

 private:
  u64 state_;
};

class ExtendedPropertyTest : public ExtendedBenchTest {
 protected:
  // Settles the bench between cases: no faults left, no byte in the chip.
  void Settle() {
    board().ClearFaults();
    device.reset();
    ieee488_inp(0);
    ieee488_inp(1);
    NewDevice();
  }
};

struct TransmitCase {
  std::vector<u8> data;
  bool eoi;
  bool halt_first = false;  // a halt armed at the engine's first byte
  bool may_time_out = false;
  std::string text;
};

struct ReceiveCase {
  u32 count;
  std::vector<u8> stream;  // what the talker has to send
  bool end;                // its last byte goes with EOI
  bool faults = false;     // a stall or a vanishing talker
  std::string text;
};

TEST_F(ExtendedPropertyTest, EveryByteExactlyOnceInOrder) {
  const int cases = Cases();
  Random random(kSeed);
  int transmit_faults = 0;
  int receive_faults = 0;
  for (int i = 0; i < cases; ++i) {
    // Every depth from 2 to 1024 in turn, each for an equal share of the
    // cases (spread over the range when there are fewer cases than depths).
    const u16 want = static_cast<u16>(kLeastDepth + static_cast<u64>(i) * kDepths / static_cast<u64>(cases));
    if (i == 0 || g_boards[0].fifo_depth != want) {
      Start(want);
      g_boards[0].timeout_ms = TimeoutOfAtLeast(kLeastTimeoutMs);
    }
    const u16 depth = g_boards[0].fifo_depth;
    const bool operations = i % 2 == 1;
    SetSourceDelay(random.Percent(25));
    board().SetByteTime(1 + random.Below(4));

    // ---- transmit
    TransmitCase t;
    t.data = random.Bytes(random.Count());
    t.eoi = random.Percent(50);
    const u32 count = static_cast<u32>(t.data.size());
    std::ostringstream what;
    what << "case " << i << ": depth " << depth << ", transmit " << count << (t.eoi ? " with EOI" : "")
         << (g_boards[0].sd_enabled ? ", source delay" : "") << (operations ? ", ieee488_tarray" : "");
    for (u32 halts = random.Percent(40) ? 1 + random.Below(3) : 0; halts > 0; --halts) {
      const u32 at = random.Percent(5) ? 0 : random.Below(count + count / 2 + 1);
      board().HaltAt(at);
      t.halt_first |= at == 0;
      what << ", halt at " << at;
    }
    if (random.Percent(10)) {
      const u32 at = random.Below(count + 1);
      board().StallAt(at);
      t.may_time_out = true;
      what << ", stall at " << at;
    }
    if (random.Percent(10)) {
      const u32 after = random.Below(count + 1);
      device->VanishAfter(after);
      t.may_time_out = true;
      what << ", listener gone after " << after;
    }
    t.text = what.str();
    transmit_faults += t.may_time_out || t.halt_first;
    BoardTalks();
    u32 status = 0;
    if (operations) {
      ieee488_tarray(t.data.data(), count, t.eoi ? 1 : 0, &status);
    } else {
      status = ExtendedBlockTransmit(t.data.data(), count, t.eoi);
    }
    const u32 sent = g_boards[0].block_total;
    const std::vector<sim::BusByte>& got = device->received();
    ASSERT_EQ(got.size(), sent) << t.text << ": block_total counts what the listener took";
    for (u32 k = 0; k < sent; ++k) {
      ASSERT_EQ(got[k].value, t.data[k]) << t.text << ": byte " << k;
      ASSERT_EQ(got[k].eoi, t.eoi && k + 1 == count) << t.text << ": EOI of byte " << k;
    }
    if (status == 0) {
      ASSERT_EQ(sent, count) << t.text;
    } else if (status == kStatusNotAddressed) {
      ASSERT_TRUE(t.halt_first) << t.text << ": status 2 without a halt at the first byte";
      ASSERT_EQ(sent, 0u) << t.text;
    } else {
      ASSERT_EQ(status, kStatusTimeout) << t.text;
      ASSERT_TRUE(t.may_time_out) << t.text << ": a time-out with neither stall nor vanishing listener";
      ASSERT_LT(sent, count) << t.text;
    }
    ASSERT_TRUE(board().faults().empty()) << t.text << ": " << board().faults().front();
    ASSERT_EQ(board().words_held(), 0u) << t.text << ": the transmit side is left clear";
    Settle();

    // ---- receive
    ReceiveCase r;
    r.count = random.Count();
    const u32 shape = random.Below(10);
    u32 length = r.count + random.Below(8);  // more than wanted
    r.end = random.Percent(30);
    if (shape < 2) {
      length = 1 + random.Below(r.count);  // ends with END within the block
      r.end = true;
    } else if (shape < 3) {
      length = random.Below(r.count);  // the talker stops short
      r.end = false;
    }
    r.stream = random.Bytes(length);
    std::ostringstream rwhat;
    rwhat << "case " << i << ": depth " << depth << ", receive " << r.count << " of " << length
          << (r.end ? " ending with END" : "") << (g_boards[0].sd_enabled ? ", source delay" : "")
          << (operations ? ", ieee488_rarray" : "");
    if (random.Percent(10)) {
      const u32 at = random.Below(r.count + 1);
      board().StallAt(at);
      r.faults = true;
      rwhat << ", stall at " << at;
    }
    if (random.Percent(10)) {
      const u32 after = random.Below(r.count + 1);
      device->VanishAfter(after);
      r.faults = true;
      rwhat << ", talker gone after " << after;
    }
    IEEE488_RARRHOLDOFF[0] = random.Percent(10) ? 1 : 0;
    IEEE488_RARRTCSE[0] = random.Percent(10) ? 1 : 0;
    if (IEEE488_RARRHOLDOFF[0]) rwhat << ", hold-off";
    if (IEEE488_RARRTCSE[0]) rwhat << ", take control";
    r.text = rwhat.str();
    receive_faults += r.faults;
    BoardListens();
    device->Respond(std::string(r.stream.begin(), r.stream.end()), r.end);
    std::vector<u8> buffer(r.count + 2 * kGuard, kGuardByte);
    u32 stored = 0;
    u32 rstatus = 0;
    if (operations) {
      ieee488_rarray(buffer.data() + kGuard, r.count, &stored, &rstatus);
    } else {
      rstatus = ExtendedBlockReceive(buffer.data() + kGuard, r.count, &stored);
    }
    const bool end_inside = r.end && length <= r.count;
    ASSERT_LE(stored, std::min(r.count, length)) << r.text;
    for (u32 k = 0; k < buffer.size(); ++k) {
      if (k >= kGuard && k < kGuard + stored) {
        ASSERT_EQ(buffer[k], r.stream[k - kGuard]) << r.text << ": byte " << k - kGuard;
      } else {
        ASSERT_EQ(buffer[k], kGuardByte) << r.text << ": stray write at " << static_cast<int>(k - kGuard);
      }
    }
    const std::size_t waiting = board().chip()->DmaInReady() ? 1 : 0;
    ASSERT_EQ(device->sent_count(), stored + waiting) << r.text << ": bytes the talker let go";
    if (!r.faults) {
      // END inside the block, a talker that stops short, or the whole block.
      const u32 expected = end_inside ? kStatusEnd : length < r.count ? kStatusTimeout : 0;
      ASSERT_EQ(rstatus, expected) << r.text;
      ASSERT_EQ(stored, std::min(r.count, length)) << r.text;
    } else if (rstatus == 0) {
      ASSERT_EQ(stored, r.count) << r.text;
    } else if (rstatus == kStatusEnd) {
      ASSERT_TRUE(end_inside) << r.text;
      ASSERT_EQ(stored, length) << r.text;
    } else if (rstatus == kStatusNotAddressed) {
      ASSERT_EQ(stored, 0u) << r.text;
    } else {
      ASSERT_EQ(rstatus, kStatusTimeout) << r.text;
    }
    ASSERT_TRUE(board().faults().empty()) << r.text << ": " << board().faults().front();
    IEEE488_RARRHOLDOFF[0] = 0;
    IEEE488_RARRTCSE[0] = 0;
    Settle();
  }
  std::printf("%d cases, %d transmits and %d receives with faults\n", cases, transmit_faults, receive_faults);
}

}  // namespace
}  // namespace gpbus::test
