#include "support/settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child_process.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace gpbus::test {
namespace {

std::string SettingsPath() {
#if defined(_WIN32)
  char dir[MAX_PATH];
  GetWindowsDirectoryA(dir, MAX_PATH);
  return std::string(dir) + "\\ZAN488.INI";
#else
  static const std::string dir = [] {
    const std::string d = TempPath("gpbus-windir");
    std::filesystem::create_directories(d);
    setenv("GPBUS_WINDIR", d.c_str(), 1);
    return d;
  }();
  return dir + "/ZAN488.INI";
#endif
}

void Flush() {
#if defined(_WIN32)
  // The profile reader caches files; this drops the cache.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, "ZAN488.INI");
#endif
}

}  // namespace

void WriteSettings(const std::string& text) {
  const std::string path = SettingsPath();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  Flush();
}

void RemoveSettings() {
  std::remove(SettingsPath().c_str());
  Flush();
}

}  // namespace gpbus::test
