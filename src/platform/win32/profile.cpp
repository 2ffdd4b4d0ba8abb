// The settings file on Win32: the system's profile reader, which looks for
// a bare file name in the Windows directory.
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

std::uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                                char* out, std::uint32_t size, const char* file) {
  return g_system_calls.GetPrivateProfileStringA(section, key, fallback, out, size, file);
}

}  // namespace gpbus::platform
