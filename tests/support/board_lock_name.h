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

// A handle of each board's lock, as a program that still uses the boards
// holds them: the records beside the locks live on while it does.
class OtherProgramHandles {
 public:
  OtherProgramHandles() {
    for (u32 b = 0; b < kBoardCount; ++b) handles_[b] = platform::LockOpen(BoardLock(b).c_str());
  }
  ~OtherProgramHandles() {
    for (platform::LockHandle h : handles_) platform::LockClose(h);
  }
  OtherProgramHandles(const OtherProgramHandles&) = delete;
  OtherProgramHandles& operator=(const OtherProgramHandles&) = delete;

 private:
  platform::LockHandle handles_[kBoardCount] = {};
};

}  // namespace gpbus::test
