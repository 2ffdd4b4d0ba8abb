// The port driver device on Win32: the kernel driver's device, opened by
// name, and its buffered control requests.
#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

DeviceHandle OsDeviceOpen(const char* name) {
  HANDLE h = g_system_calls.CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidDevice : reinterpret_cast<DeviceHandle>(h);
}

// The kernel driver answers every request at once (it waits on nothing), so
// the bound is not needed here.
DeviceResult OsDeviceRequest(DeviceHandle device, std::uint32_t code, const void* in,
                             std::uint32_t in_size, void* out, std::uint32_t out_size,
                             std::uint32_t* returned, std::uint32_t /*within_ms*/) {
  DWORD got = 0;
  const BOOL ok = g_system_calls.DeviceIoControl(reinterpret_cast<HANDLE>(device), code,
                                                 const_cast<void*>(in), in_size, out, out_size,
                                                 &got, nullptr);
  if (returned != nullptr) *returned = got;
  return ok != FALSE ? DeviceResult::kDone : DeviceResult::kRefused;
}

void OsDeviceClose(DeviceHandle device) {
  g_system_calls.CloseHandle(reinterpret_cast<HANDLE>(device));
}

// One driver serves every program: the names of what they share stay as they are.
DeviceResult OsDeviceScope(DeviceHandle, const char*, std::uint32_t, char* out, std::uint32_t size) {
  if (size != 0) out[0] = '\0';
  return DeviceResult::kDone;
}

}  // namespace gpbus::platform
