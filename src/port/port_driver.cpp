#include "port/port_driver.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/platform.h"

namespace gpbus {

std::atomic<platform::DeviceHandle> g_link_handles[kBoardCount] = {
    platform::kInvalidDevice, platform::kInvalidDevice, platform::kInvalidDevice, platform::kInvalidDevice};

namespace {

// Board b's connection to the driver. Its requests come from the holder
// of b's lock (or the opening thread, before any call), and a setting that
// writes a register without the lock: the busy flag keeps one request, or
// a reconnect, at a time on the connection, at the cost of an exchange of
// one word when nobody else wants it. A cache line each: the links of
// boards used side by side do not slow each other down. (Its handle is
// g_link_handles[b], read by every call.)
struct alignas(64) DriverLink {
  std::atomic_flag busy;
  u32 generation = 0;  // the driver generation it connected to (NotePortDriverScope); under busy
};

DriverLink g_links[kBoardCount];

class LinkGuard {
 public:
  explicit LinkGuard(DriverLink& link) : link_(link) {
    while (link_.busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~LinkGuard() { link_.busy.clear(std::memory_order_release); }
  LinkGuard(const LinkGuard&) = delete;
  LinkGuard& operator=(const LinkGuard&) = delete;

 private:
  DriverLink& link_;
};

// With board b's link held.
void CloseLink(u32 b) {
  const platform::DeviceHandle handle = g_link_handles[b].load(std::memory_order_relaxed);
  g_link_handles[b].store(platform::kInvalidDevice, std::memory_order_release);
  if (handle != platform::kInvalidDevice) platform::DeviceClose(handle);
}

// With the link held: a new connection for board b, and who the driver is,
// asked within b's time-out; the scope is noted by the caller once it let
// the link go.
bool Connect(u32 b, char* scope) {
  CloseLink(b);
  const platform::DeviceHandle handle = platform::DeviceOpen(kPortDeviceName);
  if (handle == platform::kInvalidDevice) return false;
  const u32 bound = std::min(platform::kDeviceOpenBoundMs,
                             TimeoutMs(b));
  if (platform::DeviceScope(handle, kPortDeviceName, bound, scope, kDriverScopeSize) ==
      platform::DeviceResult::kFailed) {
    platform::DeviceClose(handle);  // a driver that does not answer
    return false;
  }
  g_link_handles[b].store(handle, std::memory_order_release);
  return true;
}

// The offset of an absolute port from board b's base, as a 32-bit difference.
i32 OffsetOf(u32 b, u16 port) { return static_cast<i32>(port) - static_cast<i32>(g_boards[b].port_base); }

// The offset of chip register reg: its port is port_base + reg * io_step in 16 bits.
i32 RegisterOffset(u32 b, u16 reg) {
  const BoardState& board = g_boards[b];
  return OffsetOf(b, static_cast<u16>(board.port_base + static_cast<u32>(reg) * board.io_step));
}

// One read or write request; a read gives 0 when the driver is not open.
template <typename T>
T In(u32 code, u32 b, i32 offset) {
  const PortRecord record{b, offset, 0};
  T value = 0;
  PortRequest(b, code, &record, sizeof record, &value, sizeof value);
  return value;
}

bool Out(u32 code, u32 b, i32 offset, u32 value) {
  const PortRecord record{b, offset, value};
  return PortRequest(b, code, &record, sizeof record, nullptr, 0);
}

}  // namespace

void OpenPortDriver(u32 bound_ms) {
  g_process.driver_seen.store(false, std::memory_order_relaxed);
  const u32 generation = g_process.driver_generation.load(std::memory_order_relaxed);
  for (u32 b = 0; b < kBoardCount; ++b) {
    const LinkGuard held(g_links[b]);
    g_links[b].generation = generation;
    const platform::DeviceHandle handle = platform::DeviceOpen(kPortDeviceName);
    g_link_handles[b].store(handle, std::memory_order_release);
    if (handle == platform::kInvalidDevice) break;  // the rest would fail alike
  }
  // Named with or without a driver: with none there, nothing is shared.
  const platform::DeviceResult asked =
      platform::DeviceScope(g_link_handles[0].load(std::memory_order_acquire), kPortDeviceName,
                            std::min(bound_ms, platform::kDeviceOpenBoundMs), g_process.driver_scope,
                            sizeof g_process.driver_scope);
  if (asked == platform::DeviceResult::kFailed) {
    const LinkGuard held(g_links[0]);
    CloseLink(0);  // no answer: its next call connects again
  } else if (g_link_handles[0].load(std::memory_order_relaxed) == platform::kInvalidDevice) {
    return;
  }
  g_process.driver_seen.store(true, std::memory_order_relaxed);
}

void ClosePortDriver(bool wait) {
  for (u32 b = 0; b < kBoardCount; ++b) {
    DriverLink& link = g_links[b];
    if (!wait) {
      if (link.busy.test_and_set(std::memory_order_acquire)) continue;  // a request in flight
      CloseLink(b);
      link.busy.clear(std::memory_order_release);
      continue;
    }
    const LinkGuard held(link);
    CloseLink(b);
  }
}

namespace {

// Connects board b's link again unless serves says the one it has will do;
// the new driver's scope is noted once the link is let go. False when no
// connection could be made.
template <class Serves>
bool Reconnect(u32 b, Serves serves) {
  DriverLink& link = g_links[b];
  char scope[kDriverScopeSize];
  {
    const LinkGuard held(link);
    if (serves(link)) return true;
    if (!Connect(b, scope)) return false;  // the call's first request fails, and the next call connects again
  }
  const u32 generation = NotePortDriverScope(scope);
  const LinkGuard held(link);
  link.generation = generation;
  return true;
}

}  // namespace

void RefreshPortLink(u32 b, u32 generation) {
  if (!PortDriverOpen()) return;
  Reconnect(b, [generation](const DriverLink& link) { return link.generation == generation; });
}

bool ConnectPortLink(u32 b) {
  // Another thread's connection may have come first.
  return Reconnect(b, [b](const DriverLink&) {
    return g_link_handles[b].load(std::memory_order_relaxed) != platform::kInvalidDevice;
  });
}

// Until the library is open no call has begun, so no time-out of a call
// holds. A bus operation's request waits what is left of the window its
// waits count in (from the call's start or its last progress; after a
// time-out, the short clean-up window), never less than kLeastRequestBoundMs;
// any other call's, its time-out.
u32 WindowBound(const BoardState& board, u32 timeout) {
  const u32 window = board.wait_timed_out != 0 ? std::min(timeout, kWaitAfterTimeOutMs) : timeout;
  const u32 spent = platform::PeekTickCount() - board.progress_tick;
  const u32 left = spent < window ? window - spent : 0;
  return std::max(left, std::min(timeout, kLeastRequestBoundMs));
}

bool PortRequest(u32 b, u32 code, const void* in, u32 in_size, void* out, u32 out_size) {
  if (!PortDriverOpen()) return false;
  BoardState& board = g_boards[b];
  if (board.driver_failed != 0) return false;
  u32 bound = TimeoutMs(b);
  if (!g_process.opened.load(std::memory_order_relaxed)) {
    bound = kOpenRequestBoundMs;
  } else if (board.progress_known != 0) {
    bound = WindowBound(board, bound);
  }
  DriverLink& link = g_links[b];
  const LinkGuard held(link);
  platform::DeviceResult result = platform::DeviceResult::kFailed;
  const platform::DeviceHandle handle = g_link_handles[b].load(std::memory_order_relaxed);
  if (handle != platform::kInvalidDevice) {
    u32 returned = 0;
    result = platform::DeviceRequest(handle, code, in, in_size, out, out_size, &returned, bound);
  }
  if (result == platform::DeviceResult::kFailed) {
    // The call fails before its link is let go: no request of it uses a
    // connection made again meanwhile.
    board.driver_failed = 1;
    CloseLink(b);
  }
  return result == platform::DeviceResult::kDone;
}

u8 PortIn8(u32 b, u16 port) { return In<u8>(kCodePortIn8, b, OffsetOf(b, port)); }

u16 PortIn16(u32 b, u16 port) { return In<u16>(kCodePortIn16, b, OffsetOf(b, port)); }

void PortOut8(u32 b, u16 port, u8 value) { Out(kCodePortOut8, b, OffsetOf(b, port), value); }

void PortOut16(u32 b, u16 port, u16 value) { Out(kCodePortOut16, b, OffsetOf(b, port), value); }

u8 ChipIn(u32 b, u16 reg) { return In<u8>(kCodePortIn8, b, RegisterOffset(b, reg)); }

bool ChipOut(u32 b, u16 reg, u8 value) { return Out(kCodePortOut8, b, RegisterOffset(b, reg), value); }

bool PortReadsBack(u32 b, u16 port, u8 first, u8 second) {
  const u8 saved = PortIn8(b, port);
  PortOut8(b, port, first);
  const u8 r1 = PortIn8(b, port);
  PortOut8(b, port, second);
  const u8 r2 = PortIn8(b, port);
  PortOut8(b, port, saved);
  return r1 == first && r2 == second;
}

u32 ReadByteRequest(u32 b, u16 flags) {
  // The flags word goes out sign-extended, as the driver expects it.
  const PortRecord request{b, 0, static_cast<u32>(static_cast<i32>(static_cast<i16>(flags)))};
  PortRecord answer{0, 0, 0};
  PortRequest(b, kCodeReadByte, &request, sizeof request, &answer, sizeof answer);
  return answer.value;
}

void FifoBlockRequest(u32 b, u32 code, FifoBlockRecord* record, u32 offered) {
  const u32 asked = record->remaining;
  record->moved = 0;
  record->done = 0;
  PortRequest(b, code, record, sizeof *record, record, sizeof *record);
  if (record->moved > offered) record->moved = offered;
  if (record->moved > asked) record->moved = asked;
  const u32 left = asked - record->moved;
  if (record->remaining > left) record->remaining = left;
}

}  // namespace gpbus
