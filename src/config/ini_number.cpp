#include "config/ini_number.h"

#include "platform/platform.h"

namespace gpbus {
namespace {

constexpr u32 kValueBuffer = 50;  // at most 49 characters of a value are read

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

u32 ParseIniNumber(const char* text) {
  u32 value = 0;
  if (text[0] == '0' && text[1] == 'X') {
    for (const char* p = text + 2;; ++p) {
      u32 digit;
      if (*p >= '0' && *p <= '9') {
        digit = static_cast<u32>(*p - '0');
      } else if (*p >= 'A' && *p <= 'F') {
        digit = static_cast<u32>(*p - 'A' + 10);
      } else {
        break;
      }
      value = value * 16 + digit;
    }
    return value;
  }
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<u32>(*p - '0');
  return value;
}

u32 ReadIniNumber(const char* section, const char* key, u32 fallback) {
  char text[kValueBuffer];
  const u32 length = platform::ReadProfileString(section, key, "", text, kValueBuffer, kSettingsFile);
  if (length == 0) return fallback;
  for (u32 i = 0; i < length && text[i] != '\0'; ++i) text[i] = Upper(text[i]);
  return ParseIniNumber(text);
}

}  // namespace gpbus
