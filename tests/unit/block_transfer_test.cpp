// ieee488_tarray, ieee488_rarray, ieee488_dma2 and ieee488_dmachannel on a
// scripted board: the register sequences of each path, the FIFO board's
// counter and block requests, the take-control step, time-outs, and block
// request answers a driver should never give. On a foreign board: the
// calls the foreign library gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foreign/foreign_api.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "ops/block_transfer.h"
#include "platform/platform.h"
#include "support/foreign_fixture.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

using Bytes = std::vector<u8>;

constexpr u32 kNotAddressed = GPBUS_STATUS_NOT_ADDRESSED;
constexpr u32 kTimeout = GPBUS_STATUS_TIMEOUT;
constexpr u32 kEnd = GPBUS_STATUS_END;

// Address status values: controller in charge (ATN released), talker or listener.
constexpr u32 kCicTalker = 0xC2;
constexpr u32 kCicListener = 0xC4;
constexpr u32 kTalker = 0x42;
constexpr u32 kListener = 0x44;

bool LockFree(u32 b) {
  bool free = false;
  std::thread other([&] {
    free = platform::LockWait(g_process.board_mutex[b], 0) == platform::LockWaitResult::kObtained;
    if (free) platform::LockRelease(g_process.board_mutex[b]);
  });
  other.join();
  return free;
}

FifoBlockRecord RecordOf(const DeviceRequest& r) {
  FifoBlockRecord record{};
  std::memcpy(&record, r.in.data(), std::min(r.in.size(), sizeof record));
  return record;
}

std::optional<u32> Answer(const FifoBlockRecord& record, u8* out) {
  std::memcpy(out, &record, sizeof record);
  return static_cast<u32>(sizeof record);
}

class BlockTransferTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Open();
    g_boards[0].initialised = 1;
    device->Script(0, 1, {0x02});  // interrupt status 1: the byte is out
    device->Script(0, 2, {0x08});
  }
  void Fifo() { g_boards[0].has_fifo = 1; }
  // A driver that moves what it is asked, at most chunk bytes a block
  // request, and whose single-byte reads find a byte at once.
  void HonestDriver(u32 chunk) {
    device->on_request = [this, chunk](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code == kCodeReadByte) {
        const PortRecord answer{0, 0, (r.value & 0xFFFF) | 0x01 | 0x01 << 16 | u32{next_byte++} << 24};
        std::memcpy(out, &answer, sizeof answer);
        return static_cast<u32>(sizeof answer);
      }
      if (r.code != kCodeBlockWrite && r.code != kCodeBlockRead) return std::nullopt;
      FifoBlockRecord record = RecordOf(r);
      blocks.push_back(record);
      record.moved = std::min(record.remaining, chunk);
      if (r.code == kCodeBlockRead) std::fill(record.data, record.data + record.moved, next_byte++);
      record.remaining -= record.moved;
      record.done = record.remaining == 0 ? 1 : 0;
      return Answer(record, out);
    };
  }
  std::string Send(const Bytes& data, int eoi, u32 ads, u32* status = nullptr) {
    device->Script(0, 4, {ads});
    device->Clear();
    u32 stored = 0xDEAD;
    const u32 s = ieee488_tarray(data.data(), static_cast<u32>(data.size()), eoi, &stored);
    EXPECT_EQ(s, stored);
    if (status != nullptr) *status = s;
    return device->AccessTrace();
  }
  std::string Receive(u32 count, u32 ads, u32* status, u32* got, Bytes* into = nullptr) {
    device->Script(0, 4, {ads});
    device->Clear();
    Bytes own(count + 8, 0xA5);
    Bytes& buffer = into != nullptr ? *into : own;
    buffer.resize(count + 8, 0xA5);
    u32 stored = 0xDEAD;
    const u32 s = ieee488_rarray(buffer.data(), count, got, &stored);
    EXPECT_EQ(s, stored);
    *status = s;
    EXPECT_TRUE(std::all_of(buffer.begin() + count, buffer.end(), [](u8 x) { return x == 0xA5; })) << "past the count";
    return device->AccessTrace();
  }
  u32 Requests(u32 code) const {
    const auto all = device->Requests();
    return static_cast<u32>(std::count_if(all.begin(), all.end(), [code](const DeviceRequest& r) { return r.code == code; }));
  }

  std::vector<FifoBlockRecord> blocks;  // the block requests as sent
  u8 next_byte = 0;
};

// Standby before the talker check: the board is controller with ATN released.
const std::string kSendHead = "R 4\nR 4\nR 4\n";
// Before the listener check: the same, then three settling reads.
const std::string kReceiveHead = "R 4\nR 4\nR 4\nR 4\nR 4\nR 4\n";
// Around the last byte of a read that may stop at its count: register A
// holds off after every byte, then the normal hand-shake again (the byte
// stays held); the next read finishes that hand-shake first.
const std::string kHoldOff = "W 5 81\n";
const std::string kHoldOffEnd = "W 5 80\n";
const std::string kReleaseHeld = "W 5 03\n";

TEST_F(BlockTransferTest, CountZeroTouchesNothing) {
  for (bool fifo : {false, true}) {
    g_boards[0].has_fifo = fifo ? 1 : 0;
    u32 status = 0xDEAD, got = 0xDEAD;
    device->Clear();
    EXPECT_EQ(ieee488_tarray(nullptr, 0, 1, &status), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ieee488_rarray(nullptr, 0, &got, &status), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ieee488_dma2(nullptr, 0x10000, 0, &status), 0u) << "dma2 uses the low 16 bits";
    EXPECT_TRUE(device->Requests().empty());
    EXPECT_TRUE(LockFree(0));
  }
}

TEST_F(BlockTransferTest, NotTalkerOrNotListenerGivesTwoWithTheLockFree) {
  const Bytes data = {1, 2, 3, 4, 5};
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO board" : "plain board");
    g_boards[0].has_fifo = fifo ? 1 : 0;
    u32 status = 0, got = 0xDEAD;
    // ATN held: standby first (0x10 and four reads), then the checks.
    EXPECT_EQ(Send(data, 1, 0x80, &status), "R 4\nR 4\nW 5 10\nR 4\nR 4\nR 4\nR 4\nR 4\n");
    EXPECT_EQ(status, kNotAddressed);
    EXPECT_EQ(g_boards[0].status, kNotAddressed);
    EXPECT_TRUE(LockFree(0));
    EXPECT_EQ(Receive(5, kCicTalker, &status, &got), kReceiveHead);
    EXPECT_EQ(status, kNotAddressed);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(LockFree(0));
    EXPECT_EQ(ieee488_dma2(const_cast<u8*>(data.data()), 5, 4, &status), kNotAddressed) << "dma2 reading";
    device->Script(0, 4, {0x80});
    EXPECT_EQ(ieee488_dma2(const_cast<u8*>(data.data()), 5, 0, &status), kNotAddressed) << "dma2 sending";
  }
}

TEST_F(BlockTransferTest, PlainBoardSendSequences) {
  struct Case {
    const char* name;
    Bytes data;
    int eoi;
    u32 ads;
    std::string trace;
  };
  const Case cases[] = {
      {"one byte with END", {0x41}, 1, kCicTalker, kSendHead + "W 5 06\nW 0 41\nR 4\nR 1\n"},
      {"three bytes", {1, 2, 3}, 0, kCicTalker, kSendHead + "W 0 01\nR 1\nW 0 02\nR 1\nW 0 03\nR 4\nR 1\n"},
      {"eoi 5 is END", {1, 2}, 5, kCicTalker, kSendHead + "W 0 01\nR 1\nW 5 06\nW 0 02\nR 4\nR 1\n"},
      // Not controller in charge: the last byte's poll instead of the wait.
      {"as a device", {0x41}, 0, kTalker, "R 4\nR 4\nW 0 41\nR 4\nR 1\n"},
  };
  for (const Case& c : cases) {
    u32 status = 0xDEAD;
    EXPECT_EQ(Send(c.data, c.eoi, c.ads, &status), c.trace) << c.name;
    EXPECT_EQ(status, 0u) << c.name;
  }
}

TEST_F(BlockTransferTest, PlainBoardStopsAtTheFirstFailedWaitAndPollsFiftyTimesAsADevice) {
  device->Script(0, 1, {0x02, 0x00});  // the first byte goes out, the second never
  device->Script(0, 2, {0x00});
  g_boards[0].timeout_ms = 5;
  u32 status = 0;
  const std::string trace = Send({1, 2, 3}, 1, kCicTalker, &status);
  EXPECT_EQ(status, kTimeout);
  EXPECT_EQ(trace.find("W 0 03"), std::string::npos) << "the last byte, with its END, stays unsent";
  EXPECT_EQ(trace.find("W 5 06"), std::string::npos);

  device->Script(0, 1, {0x00});  // byte out never shows
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "R 1\n";
  EXPECT_EQ(Send({0x41}, 0, kTalker, &status), "R 4\nR 4\nW 0 41\nR 4\n" + fifty);
  EXPECT_EQ(status, 0u) << "the poll has no time-out of its own";
}

TEST_F(BlockTransferTest, FifoBoardSendSequences) {
  Fifo();
  HonestDriver(32);
  const std::string setup4 = "W 5 53\nW D 01\nW 1C 10\nW 14 FC\nW 16 FF\nW 9 FF\nW B FF\nW 2 00\nW 4 00\nR 2\nR 4\nW 10 41\nW 1C 04\nR 1A\n";
  const std::string finish = "W 1C 08\nR 16\nR 14\nW 1C 10\nR 2\nW D 00\nW A 52\n";
  u32 status = 0xDEAD;
  // One byte with END: by programmed output, and no block request.
  EXPECT_EQ(Send({0x41}, 1, kCicTalker, &status), kSendHead + "W 5 06\nW 0 41\nR 1\n");
  EXPECT_EQ(Requests(kCodeBlockWrite), 0u);
  // Five bytes: the first alone, the counter loaded with -4.
  EXPECT_EQ(Send({1, 2, 3, 4, 5}, 0, kCicTalker, &status), kSendHead + "W 0 01\nR 1\n" + setup4 + finish);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].remaining, 4u);
  EXPECT_EQ(Bytes(blocks[0].data, blocks[0].data + 4), (Bytes{2, 3, 4, 5}));
  // Four with END: the last byte's auxiliary command and the end-on-last configuration.
  blocks.clear();
  EXPECT_EQ(Send({1, 2, 3, 4}, 1, kCicTalker, &status), kSendHead + setup4 + "W 1A 06\nW 10 49\n" + finish);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Bytes(blocks[0].data, blocks[0].data + 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(BlockTransferTest, FifoBoardSendsAHundredBytesInRequestsOf32) {
  Fifo();
  HonestDriver(32);
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  u32 status = 0;
  Send(data, 0, kCicTalker, &status);
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(blocks.size(), 4u);
  const u32 remaining[] = {100, 68, 36, 4};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].remaining, remaining[i]);
    EXPECT_EQ(blocks[i].port, 0x2B8);
    EXPECT_EQ(blocks[i].data[0], 32 * i) << "each request carries the next bytes";
  }
  EXPECT_EQ(Bytes(blocks[0].data, blocks[0].data + 32), Bytes(data.begin(), data.begin() + 32));
}

TEST_F(BlockTransferTest, FifoBoardEndsOnTheChipsStatus) {
  Fifo();
  HonestDriver(32);
  struct Case {
    u32 block_status;
    std::string tail;
    u32 status;
  };
  const Case cases[] = {
      {0x10, "R 2\nW A 55\nW D 00\nW A 52\n", 0},
      {0x04, "R 2\nW A 57\nW D 21\nW D 01\nW D 00\nW A 52\n", kTimeout},
  };
  for (const Case& c : cases) {
    device->Script(0, 2, {c.block_status});
    u32 status = 0xDEAD;
    const std::string trace = Send({1, 2}, 0, kCicTalker, &status);
    EXPECT_EQ(trace.substr(trace.size() - c.tail.size()), c.tail);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(g_boards[0].status, 0u) << "the FIFO path does not set the board's word";
  }
}

TEST_F(BlockTransferTest, FifoBoardReceiveSequences) {
  Fifo();
  HonestDriver(256);
  device->Script(0, 1, {0x01});     // a byte has come
  device->Script(0, 0x1B, {0x08});  // the last byte waits already
  const std::string first = "R 1\nR 1\n";  // the input wait
  const std::string hold = "W 5 81\nW 5 51\nR 0\n";
  const std::string setup2 = "W 5 53\nW D 01\nW 1C 10\nW 10 61\nW 14 FE\nW 16 FF\nW 9 FF\nW B FF\nW A 82\nW 1C 04\nW A 03\n";
  // The last byte by programmed input, held off after it.
  const std::string last = "W 1C 08\nW 1C 10\nR 2\nW A 81\nW A 03\nR 1B\nR 1B\nW D 00\nW A 52\nR 7\nR 1\nR 0\nW 5 80\n";
  struct Case {
    u32 count;
    std::string trace;
  };
  const Case cases[] = {
      {3, kHoldOff + kHoldOffEnd},  // byte by byte: the driver's single-byte reads
      {4, kReleaseHeld + first + hold + setup2 + last},  // the byte the last read held comes on
      {5, kReleaseHeld + first + "R 0\n" + first + hold + setup2 + last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    blocks.clear();
    u32 status = 0xDEAD, got = 0xDEAD;
    EXPECT_EQ(Receive(c.count, kCicListener, &status, &got), kReceiveHead + c.trace);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got, c.count);
    EXPECT_EQ(blocks.size(), c.count < 4 ? 0u : 1u);
    if (!blocks.empty()) {
      EXPECT_EQ(blocks[0].remaining, 2u);
    }
  }
}

TEST_F(BlockTransferTest, TakeControlBeforeTheLastByteOnly) {
  IEEE488_RARRTCSE[0] = 1;
  device->Script(0, 1, {0x01});
  u32 status = 0, got = 0;
  // The address status is read for every byte, before the count and END test.
  const std::string byte = "R 1\nR 1\nR 4\nR 0\n";
  const std::string trace = Receive(4, kCicListener, &status, &got);
  EXPECT_EQ(trace, kReceiveHead + byte + byte + byte + "R 1\nR 1\nR 4\nW 5 11\nR 1\nR 2\nW 5 13\nR 0\n");
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(Requests(kCodeReadByte), 0u) << "IEEE488_RARRTCSE: the chip's waits, not the single-byte reads";

  // Not controller in charge: no take-control; the last byte is held off instead.
  EXPECT_EQ(Receive(2, kListener, &status, &got),
            "R 4\nR 4\nR 4\nR 4\nR 4\n" + byte + "R 1\nR 1\nR 4\n" + kHoldOff + "R 0\n" + kHoldOffEnd);

  // On the FIFO board: at the end of the block, before the last byte.
  Fifo();
  HonestDriver(256);
  device->Script(0, 0x1B, {0x08});
  const std::string fifo = Receive(6, kCicListener, &status, &got);
  EXPECT_NE(fifo.find("W A 52\nR 7\nR 1\nR 4\nW 5 11\nR 1\nR 2\nW 5 13\nR 0\n"), std::string::npos) << fifo;
  EXPECT_EQ(fifo.find("W 5 11"), fifo.rfind("W 5 11")) << "once";
}

TEST_F(BlockTransferTest, SingleByteReads) {
  // Bytes 'a', 'b', 'c' ...; the answer for the end_at-th shows end_status.
  u32 served = 0, end_at = 0, end_status = 0;
  device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
    if (r.code != kCodeReadByte) return std::nullopt;
    ++served;
    const u32 status1 = served == end_at ? end_status : 0x01;
    const PortRecord answer{0, 0, (r.value & 0xFFFF) | status1 | status1 << 16 | (u32{'a'} + served - 1) << 24};
    std::memcpy(out, &answer, sizeof answer);
    return static_cast<u32>(sizeof answer);
  };
  struct Case {
    u32 end_at;
    u32 end_status;  // interrupt status 1 of that answer
    u32 got;
    u32 status;
  };
  // END without DI still brings the answer's byte: it is stored and ends the read.
  for (const Case& c : {Case{3, 0x11, 3, kEnd}, Case{3, 0x10, 3, kEnd}, Case{0, 0, 10, 0}}) {
    SCOPED_TRACE(testing::Message() << "END at " << c.end_at << ", status " << c.end_status);
    served = 0;
    end_at = c.end_at;
    end_status = c.end_status;
    u32 status = 0xDEAD, got = 0;
    Bytes buffer;
    // No register access for the bytes but the hold-off around the last.
    EXPECT_EQ(Receive(10, kCicListener, &status, &got, &buffer),
              kReceiveHead + (c.got == 10 ? kHoldOff + kHoldOffEnd : ""));
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Requests(kCodeReadByte), c.got);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.got), std::string("abcdefghij").substr(0, c.got));
  }
  // The flags go out sign-extended: 0x8100 as 0xFFFF8100.
  IEEE488_FLAGS[0] = 0x8100;
  u32 status = 0, got = 0;
  Receive(1, kListener, &status, &got);
  const auto requests = device->Requests();
  const auto first = std::find_if(requests.begin(), requests.end(), [](const DeviceRequest& r) { return r.code == kCodeReadByte; });
  ASSERT_NE(first, requests.end());
  EXPECT_EQ(first->value, 0xFFFF8100u);
}

TEST_F(BlockTransferTest, NoProgressTimesOut) {
  // A driver that answers every block request without moving a byte.
  Fifo();
  g_boards[0].timeout_ms = 20;
  device->Script(0, 1, {0x03});  // the first bytes by programmed transfer come and go
  for (bool send : {true, false}) {
    SCOPED_TRACE(send ? "send" : "receive");
    const u64 start = clock.now_us.load();
    u32 status = 0, got = 0;
    if (send) {
      Send(Bytes(100, 0x55), 0, kCicTalker, &status);
    } else {
      Receive(100, kCicListener, &status, &got);
      EXPECT_EQ(got, 1u) << "the byte before the FIFO's, and not the last";
    }
    EXPECT_EQ(status, kTimeout);
    EXPECT_GE(clock.now_us.load() - start, 20000u);
    EXPECT_GT(Requests(send ? kCodeBlockWrite : kCodeBlockRead), 1u);
  }
}

TEST_F(BlockTransferTest, ARejectedRequestIsNoProgress) {
  // The first request moves 32 bytes; every later one is rejected and
  // leaves the record as it was sent.
  Fifo();
  g_boards[0].timeout_ms = 20;
  device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
    if (r.code != kCodeBlockWrite) return std::nullopt;
    FifoBlockRecord record = RecordOf(r);
    blocks.push_back(record);
    if (blocks.size() > 1) return 0u;
    record.moved = 32;
    record.remaining -= 32;
    return Answer(record, out);
  };
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  u32 status = 0;
  Send(data, 0, kCicTalker, &status);
  EXPECT_EQ(status, kTimeout);
  ASSERT_GT(blocks.size(), 2u);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].remaining, 68u);
    EXPECT_EQ(blocks[i].data[0], 32) << "request " << i << " offers the same bytes again";
  }
}

TEST_F(BlockTransferTest, AnAnswerBeyondTheRequestIsHeldToIt) {
  Fifo();
  device->Script(0, 1, {0x01});
  device->Script(0, 0x1B, {0x08});
  struct Case {
    const char* name;
    u32 moved;        // what the driver answers: this many moved,
    u32 extra_left;   // and this many more remaining than it had
  };
  const Case cases[] = {{"moved beyond remaining and 256", 300, 0}, {"remaining grows", 4, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code != kCodeBlockRead) return std::nullopt;
      FifoBlockRecord record = RecordOf(r);
      const u32 asked = record.remaining;
      record.moved = c.moved;
      std::fill(record.data, record.data + sizeof record.data, 0x77);
      record.remaining = asked - std::min(asked, c.moved) + c.extra_left;
      return Answer(record, out);
    };
    u32 status = 0, got = 0;
    Bytes buffer;
    Receive(10, kCicListener, &status, &got, &buffer);  // checks the bytes past the count
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 10, 0x77), 8) << "the FIFO's eight bytes";
  }
  // A write answer that claims more than it was given moves on by what it was given.
  blocks.clear();
  device->on_request = [&](const DeviceRequest& r, u8* out) -> std::optional<u32> {
    if (r.code != kCodeBlockWrite) return std::nullopt;
    FifoBlockRecord record = RecordOf(r);
    blocks.push_back(record);
    record.moved = 0xFFFFFFFF;
    record.remaining = record.remaining > 32 ? record.remaining - 32 : 0;
    record.done = record.remaining == 0 ? 1 : 0;
    return Answer(record, out);
  };
  Bytes data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
  u32 status = 0;
  Send(data, 0, kCicTalker, &status);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].data[0], 32);
  EXPECT_EQ(status, 0u);
}

TEST_F(BlockTransferTest, Dma2) {
  HonestDriver(32);
  const Bytes data = {1, 2, 3, 4, 5};
  // The low 16 bits of the count; the send never with END, whatever the mode but 0x04.
  for (u32 mode : {0x00u, 0x03u, 0x08u}) {
    SCOPED_TRACE(mode);
    device->Script(0, 4, {kCicTalker});
    device->Clear();
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_dma2(const_cast<u8*>(data.data()), 0x10005, mode, &status), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(device->AccessTrace(), kSendHead + "W 0 01\nR 1\nW 0 02\nR 1\nW 0 03\nR 1\nW 0 04\nR 1\nW 0 05\nR 4\nR 1\n");
  }
  // A count of 65536 is 0 in its low 16 bits: nothing moves, status 0.
  for (u32 mode : {0x00u, 0x04u}) {
    device->Clear();
    u32 status = 0xDEAD;
    EXPECT_EQ(ieee488_dma2(const_cast<u8*>(data.data()), 0x10000, mode, &status), 0u) << mode;
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(device->AccessTrace(), "") << mode;
  }
  // Mode 0x04 reads.
  device->Script(0, 4, {kCicListener});
  device->Clear();
  Bytes buffer(5);
  u32 status = 0xDEAD;
  EXPECT_EQ(ieee488_dma2(buffer.data(), 0x10005, 0x04, &status), 0u);
  EXPECT_EQ(Requests(kCodeReadByte), 5u);
  EXPECT_TRUE(LockFree(0));
}

TEST_F(BlockTransferTest, Dma2WaitsTheDelayTwice) {
  g_process.settings.unlock_delay_ms = 5;
  device->Script(0, 4, {kCicTalker});
  const u8 byte = 0x41;
  u32 status = 0;
  u64 start = clock.now_us.load();
  ieee488_tarray(&byte, 1, 0, &status);
  const u64 tarray_us = clock.now_us.load() - start;
  start = clock.now_us.load();
  ieee488_dma2(const_cast<u8*>(&byte), 1, 0, &status);
  const u64 dma2_us = clock.now_us.load() - start;
  EXPECT_GE(tarray_us, 5000u);
  EXPECT_LT(tarray_us, 10000u);
  EXPECT_GE(dma2_us, 10000u);
  EXPECT_TRUE(LockFree(0));
}

TEST_F(BlockTransferTest, FrameFailures) {
  const u8 byte = 0x41;
  u8 buffer[4] = {};
  g_boards[0].lock_wait_ms = 0;
  {
    HeldLock held(0);
    device->Clear();
    u32 status = 0x1234, got = 0x1234;
    EXPECT_EQ(ieee488_tarray(&byte, 1, 0, &status), kTimeout);
    EXPECT_EQ(status, 0u) << "0 stored before the lock";
    status = 0x1234;
    EXPECT_EQ(ieee488_rarray(buffer, 4, &got, &status), kTimeout);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got, 0x1234u) << "the count is not touched";
    status = 0x1234;
    EXPECT_EQ(ieee488_dma2(buffer, 4, 0, &status), kTimeout);
    EXPECT_EQ(status, 0u);
    g_boards[0].dma_channel = 3;
    ieee488_dmachannel(3);
    EXPECT_EQ(g_boards[0].dma_channel, 3) << "without the lock nothing changes";
    EXPECT_TRUE(device->Requests().empty());
  }
  ieee488_dmachannel(3);
  EXPECT_EQ(g_boards[0].dma_channel, 0) << "no DMA, whatever channel is named";

  // No port driver: 8 stored and returned.
  ResetLibraryState();
  device.reset();
  EnsureOpen();
  g_boards[0].initialised = 1;
  for (int op = 0; op < 3; ++op) {
    u32 status = 0x1234, got = 0;
    const u32 r = op == 0 ? ieee488_tarray(&byte, 1, 0, &status)
                : op == 1 ? ieee488_rarray(buffer, 4, &got, &status)
                          : ieee488_dma2(buffer, 4, 4, &status);
    EXPECT_EQ(r, kTimeout) << op;
    EXPECT_EQ(status, kTimeout) << op;
  }
}

TEST_F(BlockTransferTest, ANullCountPointerOnANativeBoardStoresNoCount) {
  device->Script(0, 1, {0x01});
  device->Script(0, 4, {kListener});
  IEEE488_RARRTCSE[0] = 1;  // the chip's waits
  u8 buffer[2];
  u32 status = 0xDEAD;
  EXPECT_EQ(ieee488_rarray(buffer, 2, nullptr, &status), 0u);
}

// The extended board's framing, with an engine that notes each call between the register writes.
std::vector<std::string>* g_engine_log = nullptr;
void NotingEngine(u32 b, const u8* data, u32 count) {
  g_engine_log->push_back("engine " + std::to_string(count) + (count ? " " + std::to_string(data[0]) : "") +
                          ", status " + std::to_string(g_boards[b].status));
}

TEST_F(BlockTransferTest, ExtendedFraming) {
  std::vector<std::string> log;
  g_engine_log = &log;
  device->on_request = [&](const DeviceRequest& r, u8*) -> std::optional<u32> {
    if (r.code == kCodePortOut16) {
      char line[32];
      std::snprintf(line, sizeof line, "control %04X", static_cast<unsigned>(r.value));
      log.push_back(line);
    }
    return std::nullopt;
  };
  struct Case {
    const char* name;
    u32 count;
    bool eoi;
    u8 sd_enabled;
    u16 sd_bits;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"one byte with END", 1, true, 0, 0x4C00,
       {"control 6D00", "engine 0, status 0", "control 4D00", "engine 1 7, status 0", "control 6D00"}},
      {"three bytes", 3, false, 0, 0x4C00, {"control 6D00", "engine 3 7, status 0"}},
      {"source delay", 2, false, 1, 0x0400, {"control 2700", "engine 2 7, status 0"}},
  };
  const u8 data[3] = {7, 8, 9};
  for (const Case& c : cases) {
    log.clear();
    g_boards[0].ext_control = 0x6D00;
    g_boards[0].sd_enabled = c.sd_enabled;
    g_boards[0].sd_bits = c.sd_bits;
    g_boards[0].block_total = 99;
    ExtendedBlockSend(0, data, c.count, c.eoi, NotingEngine);
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(g_boards[0].block_total, 0u);
    EXPECT_NE(g_boards[0].ext_control & 0x2000, 0) << "bit 0x2000 stays set";
  }
  // A failed block: no END byte.
  log.clear();
  g_boards[0].ext_control = 0x6D00;
  g_boards[0].sd_enabled = 0;
  g_boards[0].sd_bits = 0x4C00;
  g_boards[0].status = kTimeout;
  ExtendedBlockSend(0, data, 3, true, NotingEngine);
  EXPECT_EQ(log, (std::vector<std::string>{"control 6D00", "engine 2 7, status 8"}));
  g_engine_log = nullptr;
}

class ForeignBlockTest : public ForeignBoardTest {
 protected:
  void SetUp() override {
    ForeignBoardTest::SetUp();
    ieee488_initialize(21, 0);
  }
};

TEST_F(ForeignBlockTest, SendDataBytesWithItsEndMode) {
  const u8 data[2] = {0x41, 0x42};
  u32 status = 0;
  // Not addressed: the foreign library's addressing error.
  sim->ClearLog();
  EXPECT_EQ(ieee488_tarray(data, 2, 1, &status), kNotAddressed);
  EXPECT_EQ(sim->Log(), "SendDataBytes(0, [41 42], 2, 2)\n");
  ieee488_transmit("UNL MTA", 7, &status);
  struct Case {
    u32 count;
    int eoi;
    const char* log;
  };
  const Case cases[] = {{2, 5, "SendDataBytes(0, [41 42], 2, 2)\n"},
                        {2, 0, "SendDataBytes(0, [41 42], 2, 0)\n"},
                        {0, 1, "SendDataBytes(0, [], 0, 2)\n"}};
  for (const Case& c : cases) {
    sim->ClearLog();
    status = 0xDEAD;
    ieee488_tarray(data, c.count, c.eoi, &status);
    EXPECT_EQ(sim->Log(), c.log);
  }
}

TEST_F(ForeignBlockTest, RcvRespMsgEndCharacterAndTheCount) {
  u8 buffer[8];
  struct Case {
    u16 tcse;
    u8 eos_mode;
    const char* log;
  };
  const Case cases[] = {{1, 0x04, "RcvRespMsg(0, 8, 10)\n"}, {0, 0x04, "RcvRespMsg(0, 8, 256)\n"},
                        {1, 0x00, "RcvRespMsg(0, 8, 256)\n"}};
  g_boards[0].eos_register = 0x0A;
  for (const Case& c : cases) {
    IEEE488_RARRTCSE[0] = c.tcse;
    g_boards[0].eos_mode = c.eos_mode;
    sim->ClearLog();
    u32 got = 0xDEAD, status = 0xDEAD;
    EXPECT_EQ(ieee488_rarray(buffer, 8, &got, &status), kNotAddressed) << "not a listener";
    EXPECT_EQ(got, 0u) << "an error leaves 0";
    EXPECT_EQ(sim->Log(), c.log);
  }
  u32 status = 0xDEAD;
  EXPECT_EQ(ieee488_rarray(buffer, 8, nullptr, &status), kNotAddressed) << "the count is optional";
  EXPECT_EQ(status, kNotAddressed);
}

}  // namespace
}  // namespace gpbus::test
