// ZAN488.INI where the library looks for it: a directory of this test
// process named by GPBUS_WINDIR on POSIX, the Windows directory under Wine.
#pragma once

#include <string>

namespace gpbus::test {

void WriteSettings(const std::string& text);
void RemoveSettings();

}  // namespace gpbus::test
