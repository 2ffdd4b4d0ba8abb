// --report: what the simulated bench's boards and instruments hold after
// the command. The bench lists the port accesses no register answered; the
// library's own probes make some on purpose: the FIFO chip test of
// discovery, seen before the command ran, and the extension block test of
// a board's bring-up, which reads the extension block's registers (at the
// port base + 0x2000) of a board that may have none. Those are told apart
// from any other.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_link.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr const char* kUnanswered = "no register answered:";
constexpr long kExtensionOffset = 0x2000;  // the extension block, from the port base
constexpr long kExtensionSize = 0x10;

struct Startup {
  std::vector<std::string> accesses;  // seen before the command
  long port_base = -1;
};

Startup& StartupState() {
  static Startup state;
  return state;
}

// "in 0x22BE", "out 0x22BE": an access of the extension block's registers.
bool ExtensionProbe(const std::string& item) {
  const long base = StartupState().port_base;
  for (const char* head : {"in 0x", "out 0x"}) {
    const std::size_t at = item.find(head);
    if (at == std::string::npos || base < 0) continue;
    const long port = std::strtol(item.c_str() + at + std::string(head).size(), nullptr, 16);
    if (port >= base + kExtensionOffset && port < base + kExtensionOffset + kExtensionSize) return true;
  }
  return false;
}

// The items of the report's line "no register answered: a, b"; the rest of
// the report in *rest.
std::vector<std::string> Unanswered(const std::string& report, std::string* rest) {
  std::vector<std::string> items;
  rest->clear();
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(at, end - at);
    at = end + 1;
    if (line.rfind(kUnanswered, 0) != 0) {
      *rest += line + "\n";
      continue;
    }
    std::size_t from = std::string(kUnanswered).size();
    while (from < line.size()) {
      std::size_t comma = line.find(',', from);
      if (comma == std::string::npos) comma = line.size();
      std::string item = line.substr(from, comma - from);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      if (!item.empty()) items.push_back(item);
      from = comma + 1;
    }
  }
  return items;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

void NoteStartupAccesses() {
  // Opening the library makes the discovery's probes (no bus operation:
  // the board is brought up by the command, as without --report).
  StartupState().port_base = ieee488_feature(GPBUS_FEATURE_PORT);
  std::string report, rest;
  if (ReadBenchText(gpbus::sim::kSimReadReport, &report)) StartupState().accesses = Unanswered(report, &rest);
}

void PrintReport(bool simulated) {
  std::string report;
  if (!simulated || !ReadBenchText(gpbus::sim::kSimReadReport, &report)) {
    PrintError("no bench report: the port driver is not a simulated bench");
    return;
  }
  std::string rest;
  const std::vector<std::string> all = Unanswered(report, &rest);
  std::vector<std::string> startup, unexpected;
  for (const std::string& item : all) {
    bool seen = ExtensionProbe(item);
    for (const std::string& s : StartupState().accesses) seen |= s == item;
    (seen ? startup : unexpected).push_back(item);
  }
  std::fputs(rest.c_str(), stdout);
  if (!startup.empty()) {
    std::printf("start-up probes (the library's tests of the board; no register answered, as expected): %s\n",
                Joined(startup).c_str());
  }
  if (!unexpected.empty()) std::printf("%s %s (during the command)\n", kUnanswered, Joined(unexpected).c_str());
}

}  // namespace gpbus::tool
