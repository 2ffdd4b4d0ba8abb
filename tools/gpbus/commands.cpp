// The command table: every group of the tool's commands, in the order the
// usage lists them. A new group adds one line here.
#include "tool.h"

namespace gpbus::tool {
namespace {

using Group = std::span<const Command> (*)();

constexpr Group kGroups[] = {
    TransmitCommands,
    MessageCommands,
    DeviceCommands,
    SettingsCommands,
    BusControlCommands,
    BlockCommands,
};

constexpr const char* kOptions =
    "options (before or after the command):\n"
    "  --board N      runs the command on board N (0 to 3)\n"
    "  --timeout MS   the time-out of every wait, in milliseconds, or none (the longest)\n"
    "  --trace        prints the simulated bench's bus trace (in a session, after each line)\n"
    "  --report       prints what the simulated bench's boards and instruments hold\n"
    "  --bench FILE   runs on a simulated bench described by FILE (docs/bench-files.md)\n"
    "  --vcd FILE     writes the simulated bus's lines to FILE as a Value Change Dump\n"
    "  --calls        prints every library call: arguments, result, status bits, count, time, thread\n"
    "  -i             a session with a prompt, even when standard input is no terminal\n"
    "  --keep-going   a script runs on past a failing line (it stops at the first, with its number)\n"
    "  --help         prints this text\n";

constexpr const char* kSessionHead =
    "in a session (gpbus with no command, or gpbus -i; a script when standard input is a\n"
    "pipe or a file: gpbus < session.txt), each line is a command above, TEXT in double\n"
    "quotes when it has blanks (\\\" for a quote in it), # a comment; and also:\n";

std::string SynopsisLine(const Command& c) {
  std::string head = std::string("  ") + c.name + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis;
  if (head.size() < 24) head.resize(24, ' ');
  return head + " " + c.help + "\n";
}

}  // namespace

std::vector<const Command*> AllCommands() {
  std::vector<const Command*> all;
  for (const Group group : kGroups) {
    for (const Command& c : group()) all.push_back(&c);
  }
  return all;
}

const Command* FindCommand(const std::string& name) {
  for (const Command* c : AllCommands()) {
    if (name == c->name) return c;
  }
  return nullptr;
}

std::string UsageText() {
  std::string text = "usage: gpbus [OPTIONS] COMMAND [ARGUMENTS]\n       gpbus [OPTIONS] [-i]\ncommands:\n";
  for (const Command* c : AllCommands()) text += SynopsisLine(*c);
  text += kSessionHead;
  for (const Command& c : SessionCommands()) text += SynopsisLine(c);
  return text + kOptions;
}

std::string CommandHelp(const Command& c) {
  std::string text = std::string(c.name) + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis + "\n  " + c.help + "\n";
  const std::string synopsis = c.synopsis;
  if (synopsis.find("ADDR") != std::string::npos) {
    text += "  ADDR: a primary address 0 to 30, or primary*100+secondary (each 0 to 30), e.g. 305\n";
  }
  if (synopsis.rfind("ADDR", 0) == 0) text += "  in a session after device N, ADDR may be left out\n";
  if (synopsis.find("TEXT") != std::string::npos && std::string(c.name) != "transmit") {
    text += "  TEXT: the bytes, with the escapes \\n \\r \\t \\\\ and \\xHH\n";
  }
  return text;
}

}  // namespace gpbus::tool
