// Line editing and history come from the system's editline library when the
// build found it (GPBUS_LINE_EDITING); elsewhere, as on Windows, the prompt
// is followed by a plain read of standard input.
#include "line_input.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#define GPBUS_ISATTY _isatty
#else
#include <unistd.h>
#define GPBUS_ISATTY isatty
#endif

#if defined(GPBUS_LINE_EDITING)
#include <editline/readline.h>
#endif

namespace gpbus::tool {

bool InputIsTerminal() { return GPBUS_ISATTY(0) != 0; }

bool ReadLine(const std::string& prompt, std::string* line) {
#if defined(GPBUS_LINE_EDITING)
  // The editor draws on standard output: only when that is the terminal too.
  if (!prompt.empty() && InputIsTerminal() && GPBUS_ISATTY(1) != 0) {
    char* text = readline(prompt.c_str());
    if (text == nullptr) return false;
    *line = text;
    if (!line->empty()) add_history(text);
    std::free(text);
    return true;
  }
#endif
  if (!prompt.empty()) {
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!std::getline(std::cin, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace gpbus::tool
