// The frame every exported operation runs in, as a guard on the stack:
//
//   CallFrame<kFrameTransmit> frame(status_out);
//   if (frame.refused()) return kStatusTimeout;  // the operation's own failure value
//   const u32 b = frame.board();
//   return frame.Return(frame.foreign() ? ForeignTransmit(b, ...) : NativeTransmit(b, ...));
//
// The constructor opens the library, takes the calling thread's current
// board once (an enclosing frame may hand its board over instead), refuses
// the call where the options say, takes the board's lock and clears the
// board's status word; the destructor releases the lock on every path.
// Everything it does on the way it does with the board it holds, and the
// operation passes that board on to every register access. The status
// pointer is written only when it is not null.
//
// The options, and the operations whose frames have them:
//   kFrameInitialise      EnsureInitialised: a board never initialised is brought
//                         up as system controller first (every bus operation,
//                         the bus controls and probes, enable_488sd); without it
//                         only EnsureOpen (initialize, inp, outp, dmachannel and
//                         the other settings)
//   kFrameNeedsDriver     a native board whose port driver is not open is refused
//                         before the lock (every bus operation, initialize,
//                         enable_488sd; not inp, outp and the other settings)
//   kFrameDriverAnyBoard  with kFrameNeedsDriver: a foreign board too (no operation
//                         now: srqevent answers a foreign board from the foreign
//                         library, without the port driver)
//   kFrameStoreRefusal    that refusal stores 8 through the status pointer
//                         (transmit, send, receive, enter, spoll, tarray, rarray,
//                         dma2, commands, atn)
//   kFrameClearStatusOut  0 is stored through the status pointer before the lock
//                         is taken, so a lock failure leaves 0 there (send, enter,
//                         spoll, tarray, rarray, dma2, commands, atn; transmit and
//                         receive leave the caller's value)
//   kFrameNativeOnly      a foreign board is refused before the lock
//                         (board_present answers 1 for it, enable_488sd does nothing)
//   kFrameNoLock          no lock is taken (the settings but setoutputEOS and
//                         feature: setport, setportext, setcrystal, settimeout,
//                         setinputEOS, enable_488ex, enable_488sd, setatnmode)
//   kFrameClearStatus     the board's status word is cleared once the lock is held
//                         (transmit)
//   kFrameClearNative     the same on a native board only (send, receive, enter,
//                         spoll, tarray, rarray, commands, atn)
// A refused call touches nothing more: no lock, no bus, no status word; the
// operation returns its own failure value, which may depend on refusal().
// A call that holds the lock starts with no wait timed out (the waits of
// chip/primitives.cpp shorten those after a call's first time-out) and no
// port-driver request failed (after one, the call's requests and waits end
// at once, port_driver.h). A frame on a native board first connects the
// board's link again when it broke (PortLinkUp); kFrameNeedsDriver refuses
// the call when that fails.
#pragma once

#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/shared_board.h"
#include "frame/thread_slots.h"
#include "ops/initialize.h"
#include "platform/platform.h"
#include "port/port_driver.h"
#include "types.h"

namespace gpbus {

using FrameOptions = u32;
constexpr FrameOptions kFrameOpen = 0;  // EnsureOpen and the lock, nothing else
constexpr FrameOptions kFrameInitialise = 1u << 0;
constexpr FrameOptions kFrameNeedsDriver = 1u << 1;
constexpr FrameOptions kFrameDriverAnyBoard = 1u << 2;
constexpr FrameOptions kFrameStoreRefusal = 1u << 3;
constexpr FrameOptions kFrameClearStatusOut = 1u << 4;
constexpr FrameOptions kFrameNativeOnly = 1u << 5;
constexpr FrameOptions kFrameNoLock = 1u << 6;
constexpr FrameOptions kFrameClearStatus = 1u << 7;
constexpr FrameOptions kFrameClearNative = 1u << 8;
// The frame of the operations that exchange bytes with a device under the
// lock: send, enter, spoll, tarray, rarray, commands.
constexpr FrameOptions kFrameExchange =
    kFrameInitialise | kFrameNeedsDriver | kFrameStoreRefusal | kFrameClearStatusOut | kFrameClearNative;

// Why a frame refused the call.
enum class Refusal : u8 { kNone, kNoDriver, kNoLock, kForeign };

template <FrameOptions kOptions>
class CallFrame {
  static_assert((kOptions & kFrameDriverAnyBoard) == 0 || (kOptions & kFrameNeedsDriver) != 0,
                "kFrameDriverAnyBoard widens kFrameNeedsDriver");
  static_assert((kOptions & kFrameStoreRefusal) == 0 || (kOptions & kFrameNeedsDriver) != 0,
                "kFrameStoreRefusal stores the driver refusal");

 public:
  // The calling thread's current board.
  explicit CallFrame(u32* status_out) : status_out_(status_out) {
    EnsureOpen();
    b_ = CurrentBoard();
    Enter();
  }
  // Board b, taken already by the caller (the library is open).
  CallFrame(u32 b, u32* status_out) : b_(b), status_out_(status_out) { Enter(); }

  ~CallFrame() {
    if (!locked_) return;
    // A request the driver left unanswered leaves the chip in a state
    // nobody knows: the next operation, of any program, starts from a
    // board brought up again.
    if (g_boards[b_].driver_failed != 0 && !foreign()) NoteNeedsBringUp(b_);
    UnlockBoard(b_);
    LeaveLockedCall(b_);
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  bool refused() const { return refusal_ != Refusal::kNone; }
  Refusal refusal() const { return refusal_; }
  u32 board() const { return b_; }
  bool foreign() const { return g_boards[b_].foreign_board >= 0; }

  // An operation given an address that names no device fails at once, as
  // one whose wait failed: 8 in the board's status word and the result.
  u32 RefuseAddress() {
    g_boards[b_].status = kStatusTimeout;
    return Return(kStatusTimeout);
  }

  // Stores status through the status pointer when one is given, and returns
  // it. A port-driver request of the call that got no answer in time, or
  // found the driver gone, fails the call, whatever it moved before: the
  // status says so (8) even where the operation's own steps saw nothing amiss.
  u32 Return(u32 status) {
    if (locked_ && g_boards[b_].driver_failed != 0 && !foreign()) {
      status |= kStatusTimeout;
      g_boards[b_].status |= kStatusTimeout;
    }
    Store(status);
    return status;
  }

 private:
  void Store(u32 status) {
    if (status_out_ != nullptr) *status_out_ = status;
  }

  void Enter() {
    // A link that broke in an earlier call connects again here, before the
    // bring-up: a new driver's boards are brought up again.
    bool link_up = true;  // a setting without the lock sends nothing to the driver
    if constexpr ((kOptions & kFrameNoLock) == 0) {
      if (!foreign()) link_up = PortLinkUp(b_);
    }
    [[maybe_unused]] bool brought_up = false;  // this call has made its bring-up already
    // A driver that cannot be reached is not tried again by a bring-up.
    if constexpr ((kOptions & kFrameInitialise) != 0) {
      if (link_up) brought_up = EnsureInitialised(b_);
    }
    if constexpr ((kOptions & kFrameNativeOnly) != 0) {
      if (foreign()) {
        refusal_ = Refusal::kForeign;
        return;
      }
    }
    if constexpr ((kOptions & kFrameNeedsDriver) != 0) {
      const bool checked = (kOptions & kFrameDriverAnyBoard) != 0 || !foreign();
      if (checked && (!PortDriverOpen() || !link_up)) {
        refusal_ = Refusal::kNoDriver;
        if constexpr ((kOptions & kFrameStoreRefusal) != 0) Store(kStatusTimeout);
        return;
      }
    }
    if constexpr ((kOptions & kFrameClearStatusOut) != 0) Store(0);
    if constexpr ((kOptions & kFrameNoLock) == 0) {
      // A lock named after a driver that has gone, which this thread or
      // another of this process still holds, is no lock on this driver's board.
      if (!EnterLockedCall(b_)) {
        refusal_ = Refusal::kNoLock;
        return;
      }
      if (LockBoard(b_) != 0) {
        LeaveLockedCall(b_);
        refusal_ = Refusal::kNoLock;
        return;
      }
      locked_ = true;
      g_boards[b_].wait_timed_out = 0;
      g_boards[b_].driver_failed = 0;
      // A bus operation's waits, and its requests, count from here until its
      // first progress (chip/primitives.h, WaitStart); a bring-up's too.
      g_boards[b_].progress_known = 0;
      if constexpr ((kOptions & kFrameNeedsDriver) != 0) {
        g_boards[b_].progress_tick = platform::PeekTickCount();
        g_boards[b_].progress_known = 1;
      }
      // A holder died in an operation, or a bring-up did not complete (in
      // any program on the driver): a bus operation starts from a board
      // brought up again.
      if constexpr ((kOptions & kFrameInitialise) != 0) {
        if (!brought_up && !foreign() && NeedsBringUp(b_)) BringUpAfterDeath(b_);
      }
    }
    if constexpr ((kOptions & kFrameClearStatus) != 0) {
      g_boards[b_].status = 0;
    } else if constexpr ((kOptions & kFrameClearNative) != 0) {
      if (!foreign()) g_boards[b_].status = 0;
    }
  }

  u32 b_ = 0;
  u32* status_out_;
  bool locked_ = false;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace gpbus
