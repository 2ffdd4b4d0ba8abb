// Reading a session's lines: with line editing and history on a terminal
// where the tool was built with a line-editing library, else plain lines.
#pragma once

#include <string>

namespace gpbus::tool {

// Standard input is a terminal: a user types the lines.
bool InputIsTerminal();
// Shows prompt (when it is not empty) and reads one line without its end;
// false at the end of the input.
bool ReadLine(const std::string& prompt, std::string* line);

}  // namespace gpbus::tool
