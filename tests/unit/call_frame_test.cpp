// The call frame: what each option does on each kind of board, that the lock
// is held exactly while the frame lives, and that an operation's requests
// stay on the board its frame took even when the thread's selection moves.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "frame/call_frame.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

// Whether another thread could take board b's lock now.
bool LockFree(u32 b) {
  bool free = false;
  std::thread other([&] {
    const platform::LockWaitResult r = platform::LockWait(g_process.board_mutex[b], 0);
    free = r == platform::LockWaitResult::kObtained;
    if (free) platform::LockRelease(g_process.board_mutex[b]);
  });
  other.join();
  return free;
}

enum class Board { kNative, kNativeNoDriver, kForeign, kForeignNoDriver, kLockHeld };

struct Outcome {
  Refusal refusal;
  u32 status_out;  // was 0x1234
  u32 status;      // the board's word, was 0x55
  bool locked;     // while the frame lived
};

template <FrameOptions kOptions>
Outcome Enter(u32* status_out) {
  const CallFrame<kOptions> frame(status_out);
  return Outcome{frame.refusal(), *status_out, g_boards[0].status, !LockFree(0)};
}
using EnterFn = Outcome (*)(u32*);

constexpr FrameOptions kTransmitLike = kFrameInitialise | kFrameNeedsDriver | kFrameStoreRefusal | kFrameClearStatus;
constexpr FrameOptions kSendLike =
    kFrameInitialise | kFrameNeedsDriver | kFrameStoreRefusal | kFrameClearStatusOut | kFrameClearNative;
constexpr FrameOptions kDriverAlways = kFrameInitialise | kFrameNeedsDriver | kFrameDriverAnyBoard;
constexpr FrameOptions kNativeOnly = kFrameInitialise | kFrameNeedsDriver | kFrameNativeOnly;
constexpr FrameOptions kNativeNoLock = kNativeOnly | kFrameNoLock;

class CallFrameTest : public LibraryTest {
 protected:
  // Board 0 as the case asks, initialised, its words holding old values.
  void SetUpBoard(Board board) {
    ResetLibraryState();
    const bool driver = board != Board::kNativeNoDriver && board != Board::kForeignNoDriver;
    if (!driver) {
      device.reset();
    } else if (!device) {
      device = std::make_unique<ScriptedDevice>();
    }
    EnsureOpen();
    ASSERT_EQ(PortDriverOpen(), driver);
    if (board == Board::kForeign || board == Board::kForeignNoDriver) {
      g_boards[0].foreign_board = 0;
      g_boards[0].port_base = 0;
    }
    g_boards[0].initialised = 1;
    g_boards[0].lock_wait_ms = 0;
    g_boards[0].status = 0x55;
    if (device) device->Clear();
  }
};

TEST_F(CallFrameTest, EachOptionOnEachKindOfBoard) {
  using enum Board;
  constexpr Refusal kNone = Refusal::kNone, kNoDriver = Refusal::kNoDriver, kNoLock = Refusal::kNoLock,
                    kForeignBoard = Refusal::kForeign;
  struct Case {
    const char* frame;
    EnterFn enter;
    Board board;
    Outcome expected;
  };
  const Case cases[] = {
      // inp, outp: the lock and nothing else.
      {"open", Enter<kFrameOpen>, kNative, {kNone, 0x1234, 0x55, true}},
      {"open", Enter<kFrameOpen>, kNativeNoDriver, {kNone, 0x1234, 0x55, true}},
      {"open", Enter<kFrameOpen>, kForeign, {kNone, 0x1234, 0x55, true}},
      {"open", Enter<kFrameOpen>, kLockHeld, {kNoLock, 0x1234, 0x55, false}},
      // initialize: no native board without the driver.
      {"driver", Enter<kFrameNeedsDriver>, kNativeNoDriver, {kNoDriver, 0x1234, 0x55, false}},
      {"driver", Enter<kFrameNeedsDriver>, kForeignNoDriver, {kNone, 0x1234, 0x55, true}},
      // transmit: 8 stored on the refusal, the word cleared on both back ends.
      {"transmit", Enter<kTransmitLike>, kNative, {kNone, 0x1234, 0, true}},
      {"transmit", Enter<kTransmitLike>, kNativeNoDriver, {kNoDriver, 8, 0x55, false}},
      {"transmit", Enter<kTransmitLike>, kForeign, {kNone, 0x1234, 0, true}},
      {"transmit", Enter<kTransmitLike>, kLockHeld, {kNoLock, 0x1234, 0x55, false}},
      // send and its kin: 0 stored before the lock, the word cleared on a native board.
      {"send", Enter<kSendLike>, kNative, {kNone, 0, 0, true}},
      {"send", Enter<kSendLike>, kNativeNoDriver, {kNoDriver, 8, 0x55, false}},
      {"send", Enter<kSendLike>, kForeign, {kNone, 0, 0x55, true}},
      {"send", Enter<kSendLike>, kLockHeld, {kNoLock, 0, 0x55, false}},
      // srqevent: the driver also for a foreign board.
      {"driver always", Enter<kDriverAlways>, kForeignNoDriver, {kNoDriver, 0x1234, 0x55, false}},
      {"driver always", Enter<kDriverAlways>, kForeign, {kNone, 0x1234, 0x55, true}},
      // board_present, enable_488sd: native boards only, the latter without the lock.
      {"native only", Enter<kNativeOnly>, kForeign, {kForeignBoard, 0x1234, 0x55, false}},
      {"native only", Enter<kNativeOnly>, kNative, {kNone, 0x1234, 0x55, true}},
      {"native, no lock", Enter<kNativeNoLock>, kNative, {kNone, 0x1234, 0x55, false}},
      {"native, no lock", Enter<kNativeNoLock>, kNativeNoDriver, {kNoDriver, 0x1234, 0x55, false}},
      {"native, no lock", Enter<kNativeNoLock>, kLockHeld, {kNone, 0x1234, 0x55, false}},
  };
  for (const Case& c : cases) {
    SetUpBoard(c.board);
    SCOPED_TRACE(std::string(c.frame) + " on board kind " + std::to_string(static_cast<int>(c.board)));
    u32 status_out = 0x1234;
    Outcome got{};
    if (c.board == kLockHeld) {
      HeldLock held(0);
      got = c.enter(&status_out);
    } else {
      got = c.enter(&status_out);
      EXPECT_EQ(got.locked, c.expected.locked);  // (with the lock held elsewhere it tells nothing)
    }
    EXPECT_EQ(got.refusal, c.expected.refusal);
    EXPECT_EQ(got.status_out, c.expected.status_out);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_TRUE(LockFree(0)) << "released when the frame ends";
    if (device) {
      EXPECT_TRUE(device->Requests().empty()) << "a frame alone touches no register";
    }
  }
}

TEST_F(CallFrameTest, ANullStatusPointerIsNeverWritten) {
  SetUpBoard(Board::kNativeNoDriver);
  {
    CallFrame<kSendLike> frame(nullptr);  // would store 8
    EXPECT_EQ(frame.refusal(), Refusal::kNoDriver);
    EXPECT_EQ(frame.Return(8), 8u);
  }
  SetUpBoard(Board::kNative);
  CallFrame<kSendLike> frame(nullptr);  // would store 0 before the lock
  EXPECT_EQ(frame.Return(2), 2u);
}

TEST_F(CallFrameTest, InitialisesOnDemandOnlyWhenAsked) {
  SetUpBoard(Board::kNative);
  g_boards[0].initialised = 0;
  { const CallFrame<kFrameOpen> frame(nullptr); }
  EXPECT_EQ(g_boards[0].initialised, 0);
  EXPECT_TRUE(device->Requests().empty());
  { const CallFrame<kTransmitLike> frame(nullptr); }
  EXPECT_EQ(g_boards[0].initialised, 1);
  EXPECT_NE(device->AccessTrace().find("W 5 1E\nW 5 16\n"), std::string::npos) << "IFC: system controller";
}

// A 33rd thread shares slot 0 with the first: it re-selects board 1 while an
// operation of the first runs on board 0. Every request of that operation
// still goes to board 0, the board its frame locked.
TEST_F(CallFrameTest, RequestsStayOnTheLockedBoardWhenTheSharedSlotMoves) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"transmit", [] { ieee488_transmit("UNL UNT LISTEN 5 MTA", 20, nullptr); }},
      {"initialize", [] { ieee488_initialize(21, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryState();
    ASSERT_EQ(CurrentSlot(), 0);
    EnsureOpen();
    g_boards[0].initialised = 1;
    g_boards[1].port_base = 0x300;
    device->Script(0, 1, {0x02});  // the chip takes every byte
    device->Script(0, 4, {0x80});  // controller in charge, ATN asserted
    // 31 more threads keep their slots while the operation runs.
    constexpr int kOthers = kThreadSlotCount - 1;
    Rendezvous registered(kOthers + 1);
    Rendezvous done(kOthers + 1);
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; ++t) {
      others.emplace_back([&] {
        CurrentSlot();
        registered.ArriveAndWait();
        done.ArriveAndWait();
      });
    }
    registered.ArriveAndWait();
    bool moved = false;
    device->Clear();
    device->on_request = [&](const DeviceRequest&, u8*) -> std::optional<u32> {
      if (!moved) {
        moved = true;
        std::thread([] { ieee488_boardselect(1); }).join();  // the 33rd thread: slot 0
      }
      return std::nullopt;
    };
    c.run();
    device->on_request = nullptr;
    done.ArriveAndWait();
    for (std::thread& t : others) t.join();
    ASSERT_TRUE(moved);
    EXPECT_EQ(CurrentBoard(), 1u) << "the shared slot moved";
    const auto requests = device->Requests();
    ASSERT_FALSE(requests.empty());
    for (const DeviceRequest& r : requests) EXPECT_EQ(r.board, 0u) << std::hex << r.code << " " << r.offset;
  }
}

#if !defined(_WIN32)
// The exported pair holds board n's lock as the operations take it: for
// the holding thread re-entrantly (the operations inside take it again),
// for everyone else not at all until the last release.
TEST_F(CallFrameTest, AnApplicationHoldsABoardAcrossCalls) {
  SetUpBoard(Board::kNative);
  g_boards[1].port_base = 0x300;
  g_boards[1].initialised = 1;
  g_boards[1].lock_wait_ms = 0;
  EXPECT_EQ(gpbus_hold_board(1, 1), 0u);
  EXPECT_FALSE(LockFree(1));
  EXPECT_TRUE(LockFree(0)) << "board 1's lock only";
  EXPECT_EQ(gpbus_hold_board(1, 1), 0u) << "re-entrant";
  ieee488_boardselect(1);
  ASSERT_EQ(CurrentBoard(), 1u);
  u32 status = 0;
  EXPECT_EQ(Enter<kSendLike>(&status).refusal, Refusal::kNone) << "an operation inside takes it again";
  EXPECT_FALSE(LockFree(1)) << "and leaves it held";
  ieee488_boardselect(0);
  gpbus_hold_board(1, 0);
  EXPECT_FALSE(LockFree(1)) << "one take is still held";
  gpbus_hold_board(1, 0);
  EXPECT_TRUE(LockFree(1));
  gpbus_hold_board(1, 0);  // a release without a take
  EXPECT_TRUE(LockFree(1));
  {
    HeldLock other(1);
    EXPECT_EQ(gpbus_hold_board(1, 1), 8u) << "held elsewhere, after the lock wait (0 here)";
    gpbus_hold_board(1, 0);  // nothing to release: the other holder keeps it
    EXPECT_FALSE(LockFree(1));
  }
  for (const int bad : {-1, 4}) EXPECT_EQ(gpbus_hold_board(bad, 1), 8u) << bad;
}
#endif

}  // namespace
}  // namespace gpbus::test
