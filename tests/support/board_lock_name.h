// Board n's lock as the library names it on the port driver it would open
// now (the installed test device, or the socket at $GPBUS_PORTDEV), for tests
// that hold a board's lock as another program would.
#pragma once

#include <string>

#include "frame/library.h"
#include "platform/platform.h"
#include "port/port_protocol.h"

namespace gpbus::test {

inline std::string BoardLock(u32 n) {
  char scope[32];
  platform::DeviceScope(platform::kInvalidDevice, kPortDeviceName, platform::kDeviceOpenBoundMs, scope, sizeof scope);
  char name[64];
  return BoardLockName(n, scope, name, sizeof name) ? std::string(name) : std::string();
}

}  // namespace gpbus::test
