// --report: what the simulated bench's boards and instruments hold after
// the command. The bench lists the port accesses no register answered; the
// library's own probes at start-up (the FIFO chip and extension block tests
// of discovery and bring-up) make some on purpose, so those seen before the
// command ran are told apart from the command's own.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_link.h"
#include "gpbuslib.h"
#include "portd/control.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr const char* kUnanswered = "no register answered:";

std::vector<std::string>& StartupAccesses() {
  static std::vector<std::string> accesses;
  return accesses;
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
  // Opening the library and bringing the current board up make the probes:
  // one bus operation does both.
  ieee488_srq();
  std::string report, rest;
  if (ReadBenchText(gpbus::sim::kSimReadReport, &report)) StartupAccesses() = Unanswered(report, &rest);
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
    bool seen = false;
    for (const std::string& s : StartupAccesses()) seen |= s == item;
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
