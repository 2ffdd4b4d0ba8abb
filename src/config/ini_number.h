// Numbers from the settings file ZAN488.INI.
#pragma once

#include "types.h"

namespace gpbus {

constexpr char kSettingsFile[] = "ZAN488.INI";

// The value of key in section as a number: blanks around it removed, upper
// case; "0X" begins hexadecimal digits, anything else is read as decimal
// digits; reading stops at the first character that does not fit, and the
// result wraps at 32 bits. An empty or missing value gives fallback; a value
// that begins with any other character (a minus sign too) reads as 0.
u32 ReadIniNumber(const char* section, const char* key, u32 fallback);

// The number in text by the same rules (text already upper case).
u32 ParseIniNumber(const char* text);

}  // namespace gpbus
