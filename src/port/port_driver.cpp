#include "port/port_driver.h"

#include "frame/board_state.h"
#include "frame/thread_slots.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

// The request of one access: the current board and the port's offset from
// that board's base, as a 32-bit difference.
PortRecord RecordFor(u16 port, u32 value) {
  const u32 b = CurrentBoard();
  return PortRecord{b, static_cast<i32>(port) - static_cast<i32>(g_boards[b].port_base), value};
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

u8 PortIn8(u16 port) {
  if (!PortDriverOpen()) return 0;
  const PortRecord record = RecordFor(port, 0);
  u8 value = 0;
  PortRequest(kCodePortIn8, &record, sizeof record, &value, sizeof value);
  return value;
}

u16 PortIn16(u16 port) {
  if (!PortDriverOpen()) return 0;
  const PortRecord record = RecordFor(port, 0);
  u16 value = 0;
  PortRequest(kCodePortIn16, &record, sizeof record, &value, sizeof value);
  return value;
}

void PortOut8(u16 port, u8 value) {
  if (!PortDriverOpen()) return;
  const PortRecord record = RecordFor(port, value);
  PortRequest(kCodePortOut8, &record, sizeof record, nullptr, 0);
}

void PortOut16(u16 port, u16 value) {
  if (!PortDriverOpen()) return;
  const PortRecord record = RecordFor(port, value);
  PortRequest(kCodePortOut16, &record, sizeof record, nullptr, 0);
}

}  // namespace gpbus
