#include "port/port_driver.h"

#include <atomic>
#include <mutex>

#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

// Board b's connection to the driver; its mutex keeps one request (or a
// reconnect) at a time on it.
struct DriverLink {
  std::mutex mutex;
  platform::DeviceHandle handle = platform::kInvalidDevice;
};

DriverLink g_links[kBoardCount];

void CloseLink(DriverLink& link) {
  if (link.handle != platform::kInvalidDevice) platform::DeviceClose(link.handle);
  link.handle = platform::kInvalidDevice;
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

void Out(u32 code, u32 b, i32 offset, u32 value) {
  const PortRecord record{b, offset, value};
  PortRequest(b, code, &record, sizeof record, nullptr, 0);
}

}  // namespace

void OpenPortDriver() {
  g_process.driver_seen.store(false, std::memory_order_relaxed);
  for (DriverLink& link : g_links) {
    std::lock_guard<std::mutex> guard(link.mutex);
    link.handle = platform::DeviceOpen(kPortDeviceName);
    if (link.handle == platform::kInvalidDevice) break;  // the rest would fail alike
  }
  // Named with or without a driver: with none there, nothing is shared.
  platform::DeviceScope(kPortDeviceName, g_process.driver_scope, sizeof g_process.driver_scope);
  if (g_links[0].handle == platform::kInvalidDevice) return;
  g_process.driver_seen.store(true, std::memory_order_relaxed);
}

void ClosePortDriver() {
  for (DriverLink& link : g_links) {
    std::lock_guard<std::mutex> guard(link.mutex);
    CloseLink(link);
  }
}

void ClosePortLinksBut(u32 b) {
  for (u32 n = 0; n < kBoardCount; ++n) {
    if (n == b) continue;
    std::lock_guard<std::mutex> guard(g_links[n].mutex);
    CloseLink(g_links[n]);
  }
}

bool PortDriverOpen() { return g_process.driver_seen.load(std::memory_order_relaxed); }

bool PortLinkUp(u32 b) {
  if (!PortDriverOpen()) return false;
  char scope[kDriverScopeSize];
  {
    DriverLink& link = g_links[b];
    std::lock_guard<std::mutex> guard(link.mutex);
    if (link.handle != platform::kInvalidDevice) {
      if (platform::DeviceStillOpen(link.handle)) return true;
      CloseLink(link);
    }
    link.handle = platform::DeviceOpen(kPortDeviceName);
    if (link.handle == platform::kInvalidDevice) return false;
    platform::DeviceScope(kPortDeviceName, scope, sizeof scope);
  }
  NotePortDriverScope(b, scope);
  return true;
}

bool PortRequest(u32 b, u32 code, const void* in, u32 in_size, void* out, u32 out_size) {
  if (!PortDriverOpen()) return false;
  BoardState& board = g_boards[b];
  if (board.driver_failed != 0) return false;
  // Until the library is open no call has begun, so no time-out of a call holds.
  const u32 bound = g_process.opened.load(std::memory_order_relaxed)
                        ? std::atomic_ref<u32>(board.timeout_ms).load(std::memory_order_relaxed)
                        : kOpenRequestBoundMs;
  DriverLink& link = g_links[b];
  std::lock_guard<std::mutex> guard(link.mutex);
  platform::DeviceResult result = platform::DeviceResult::kFailed;
  if (link.handle != platform::kInvalidDevice) {
    u32 returned = 0;
    result = platform::DeviceRequest(link.handle, code, in, in_size, out, out_size, &returned, bound);
  }
  if (result == platform::DeviceResult::kFailed) {
    CloseLink(link);
    board.driver_failed = 1;
  }
  return result == platform::DeviceResult::kDone;
}

u8 PortIn8(u32 b, u16 port) { return In<u8>(kCodePortIn8, b, OffsetOf(b, port)); }

u16 PortIn16(u32 b, u16 port) { return In<u16>(kCodePortIn16, b, OffsetOf(b, port)); }

void PortOut8(u32 b, u16 port, u8 value) { Out(kCodePortOut8, b, OffsetOf(b, port), value); }

void PortOut16(u32 b, u16 port, u16 value) { Out(kCodePortOut16, b, OffsetOf(b, port), value); }

u8 ChipIn(u32 b, u16 reg) { return In<u8>(kCodePortIn8, b, RegisterOffset(b, reg)); }

void ChipOut(u32 b, u16 reg, u8 value) { Out(kCodePortOut8, b, RegisterOffset(b, reg), value); }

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
