// Reading a session's lines: with line editing, history kept between
// sessions and Tab completion on a terminal where the tool was built with a
// line-editing library, else plain lines.
#pragma once

#include <string>
#include <vector>

namespace gpbus::tool {

// Standard input is a terminal: a user types the lines.
bool InputIsTerminal();
// Standard error is a terminal: a progress bar may be drawn there.
bool ErrorIsTerminal();

// The words that may follow the text before the cursor (the line up to the
// word being completed); Tab offers those that begin with that word.
using Completer = std::vector<std::string> (*)(const std::string& before);
// The history file: $XDG_STATE_HOME/gpbus_history, else ~/.gpbus_history.
std::string HistoryPath();
// On a terminal: reads the history (the newest 1000 lines are kept) and
// completes with completer.
void StartLineEditing(Completer completer);
// Shows prompt (when it is not empty) and reads one line without its end:
// kEnd at the end of the input; kInterrupted when interrupt_fd (not -1)
// became readable while the line was typed (Ctrl-C at the prompt: the line
// is dropped). A line typed at the editor joins the history, written to
// its file at once.
enum class LineRead { kLine, kEnd, kInterrupted };
LineRead ReadLine(const std::string& prompt, std::string* line, int interrupt_fd = -1);

}  // namespace gpbus::tool
