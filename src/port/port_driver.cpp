#include "port/port_driver.h"

#include "frame/board_state.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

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
  PortRequest(code, &record, sizeof record, &value, sizeof value);
  return value;
}

void Out(u32 code, u32 b, i32 offset, u32 value) {
  const PortRecord record{b, offset, value};
  PortRequest(code, &record, sizeof record, nullptr, 0);
}

}  // namespace

void OpenPortDriver() { g_process.driver_handle = platform::DeviceOpen(kPortDeviceName); }

void ClosePortDriver() {
  if (g_process.driver_handle != platform::kInvalidDevice) {
    platform::DeviceClose(g_process.driver_handle);
  }
  g_process.driver_handle = platform::kInvalidDevice;
}

bool PortDriverOpen() { return g_process.driver_handle != platform::kInvalidDevice; }

bool PortRequest(u32 code, const void* in, u32 in_size, void* out, u32 out_size) {
  if (!PortDriverOpen()) return false;
  u32 returned = 0;
  return platform::DeviceControl(g_process.driver_handle, code, in, in_size, out, out_size,
                                 &returned);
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
  PortRequest(kCodeReadByte, &request, sizeof request, &answer, sizeof answer);
  return answer.value;
}

void FifoBlockRequest(u32 code, FifoBlockRecord* record, u32 offered) {
  const u32 asked = record->remaining;
  record->moved = 0;
  record->done = 0;
  PortRequest(code, record, sizeof *record, record, sizeof *record);
  if (record->moved > offered) record->moved = offered;
  if (record->moved > asked) record->moved = asked;
  const u32 left = asked - record->moved;
  if (record->remaining > left) record->remaining = left;
}

}  // namespace gpbus
