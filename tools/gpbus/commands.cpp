// The command table: every group of the tool's commands, in the order the
// usage lists them. A new group adds one line here.
#include "tool.h"

namespace gpbus::tool {
namespace {

using Group = std::span<const Command> (*)();

constexpr Group kGroups[] = {
    TransmitCommands,
    MessageCommands,
    SettingsCommands,
    BusControlCommands,
};

constexpr const char* kOptions =
    "options (before or after the command):\n"
    "  --board N      runs the command on board N (0 to 3)\n"
    "  --trace        prints the simulated bench's bus trace\n"
    "  --report       prints what the simulated bench's boards and instruments hold\n"
    "  --bench FILE   runs on a simulated bench described by FILE\n";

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
  std::string text = "usage: gpbus [OPTIONS] COMMAND [ARGUMENTS]\ncommands:\n";
  for (const Command* c : AllCommands()) {
    std::string head = std::string("  ") + c->name + (c->synopsis[0] != '\0' ? " " : "") + c->synopsis;
    if (head.size() < 24) head.resize(24, ' ');
    text += head + " " + c->help + "\n";
  }
  return text + kOptions;
}

}  // namespace gpbus::tool
