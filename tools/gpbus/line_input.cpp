// Line editing, history and Tab completion come from the system's editline
// library when the build found it (GPBUS_LINE_EDITING); elsewhere, as on
// Windows, the prompt is followed by a plain read of standard input.
#include "line_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#define GPBUS_ISATTY _isatty
#else
#include <unistd.h>
#define GPBUS_ISATTY isatty
#endif

#if defined(GPBUS_LINE_EDITING)
#include <errno.h>
#include <poll.h>
#include <editline/readline.h>
#endif

namespace gpbus::tool {
namespace {

constexpr int kHistoryLines = 1000;  // kept between sessions, the newest

Completer g_completer = nullptr;
std::string g_history_path;  // empty: no history file

#if defined(GPBUS_LINE_EDITING)
std::vector<std::string> g_matches;
std::size_t g_next_match = 0;

char* NextMatch(const char*, int state) {
  if (state == 0) g_next_match = 0;
  if (g_next_match >= g_matches.size()) return nullptr;
  return strdup(g_matches[g_next_match++].c_str());
}

// The words that complete the one under the cursor, from the completer.
char** Complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // no file names
  g_matches.clear();
  if (g_completer != nullptr) {
    const std::string before(rl_line_buffer, static_cast<std::size_t>(start));
    for (const std::string& word : g_completer(before)) {
      if (word.compare(0, std::strlen(text), text) == 0) g_matches.push_back(word);
    }
  }
  return rl_completion_matches(text, NextMatch);
}

int g_interrupt_fd = -1;
bool g_interrupted = false;

// The editor's keys: read from standard input unless the interrupt comes
// first, which ends the line being typed as if the input ended.
int ReadKey(FILE*) {
  for (;;) {
    pollfd fds[] = {{0, POLLIN, 0}, {g_interrupt_fd, POLLIN, 0}};
    if (poll(fds, g_interrupt_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return EOF;
    }
    if (g_interrupt_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      char drained = 0;
      if (read(g_interrupt_fd, &drained, 1) == 1) g_interrupted = true;
      return EOF;
    }
    unsigned char key = 0;
    const ssize_t got = read(0, &key, 1);
    if (got == 1) return key;
    if (got < 0 && errno == EINTR) continue;
    return EOF;
  }
}

bool Editing(const std::string& prompt) {
  // The editor draws on standard output: only when that is the terminal too.
  return !prompt.empty() && InputIsTerminal() && GPBUS_ISATTY(1) != 0;
}
#endif

}  // namespace

bool InputIsTerminal() { return GPBUS_ISATTY(0) != 0; }
bool ErrorIsTerminal() { return GPBUS_ISATTY(2) != 0; }

std::string HistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] != '\0') return std::string(state) + "/gpbus_history";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.gpbus_history";
  return "";
}

void StartLineEditing(Completer completer) {
  g_completer = completer;
#if defined(GPBUS_LINE_EDITING)
  if (!InputIsTerminal() || GPBUS_ISATTY(1) == 0) return;
  rl_attempted_completion_function = Complete;
  // The tool takes the signals itself (interrupts.cpp); the keys come
  // through ReadKey, which Ctrl-C at the prompt ends.
  rl_catch_signals = 0;
  rl_getc_function = ReadKey;
  g_history_path = HistoryPath();
  using_history();
  stifle_history(kHistoryLines);
  if (!g_history_path.empty()) read_history(g_history_path.c_str());
#endif
}

LineRead ReadLine(const std::string& prompt, std::string* line, int interrupt_fd) {
#if defined(GPBUS_LINE_EDITING)
  if (Editing(prompt)) {
    g_interrupt_fd = interrupt_fd;
    g_interrupted = false;
    char* text = readline(prompt.c_str());
    if (g_interrupted) {
      std::free(text);
      return LineRead::kInterrupted;
    }
    if (text == nullptr) return LineRead::kEnd;
    *line = text;
    std::free(text);
    // Kept without the blank a completion leaves at the end.
    std::string kept = *line;
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.pop_back();
    if (!kept.empty()) {
      add_history(kept.c_str());
      // Written at once, so that a session ended by a signal keeps its lines.
      if (!g_history_path.empty()) write_history(g_history_path.c_str());
    }
    return LineRead::kLine;
  }
#else
  (void)interrupt_fd;
#endif
  if (!prompt.empty()) {
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!std::getline(std::cin, *line)) return LineRead::kEnd;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return LineRead::kLine;
}

}  // namespace gpbus::tool
