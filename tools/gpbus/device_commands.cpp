// The everyday commands of a GPIB console: clear, trigger, local, remote,
// llo, ifc and scan. Each is a command text run by ieee488_transmit (or
// ieee488_ren, or the probes and polls for scan), so --calls shows what the
// library was asked to do and --trace what went on the bus.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

// A scan by serial poll waits this long for each address; the time-out is
// put back afterwards.
constexpr std::uint32_t kScanPollMs = 50;
constexpr int kHighestPrimary = 30;  // also the highest secondary
constexpr int kOwnAddress = 21;      // the board's own, as the library brings it up

// "LISTEN 5" or "LISTEN 3 SEC 5" for the address given.
std::string ListenText(int address) {
  if (address < 100) return "LISTEN " + std::to_string(address);
  return "LISTEN " + std::to_string(address / 100) + " SEC " + std::to_string(address % 100);
}

bool Addresses(const Args& args, std::vector<int>* addresses, int* exit_status) {
  for (const std::string& a : args) {
    int address = 0;
    std::string error;
    if (!ParseAddress(a, &address, &error)) {
      *exit_status = ArgumentError(error);
      return false;
    }
    addresses->push_back(address);
  }
  return true;
}

int RunText(const std::string& text) {
  std::uint32_t stored = 0;
  return StatusResult(ieee488_transmit(text.c_str(), static_cast<std::uint32_t>(text.size()), &stored));
}

// The devices at the addresses made listeners, then the command, then
// unlisten: the addressed form of SDC, GET and GTL.
int ToListeners(const Args& args, const char* command) {
  std::vector<int> addresses;
  int exit_status = kExitOk;
  if (!Addresses(args, &addresses, &exit_status)) return exit_status;
  std::string text = "UNL MTA";
  for (const int a : addresses) text += " " + ListenText(a);
  return RunText(text + " " + command + " UNL");
}

int Clear(Session&, const Args& args) { return args.empty() ? RunText("DCL") : ToListeners(args, "SDC"); }

int Trigger(Session&, const Args& args) { return ToListeners(args, "GET"); }

int Local(Session&, const Args& args) {
  if (!args.empty()) return ToListeners(args, "GTL");
  // REN false: every device goes to local; the library answers 0 or 8.
  const std::uint32_t status = ieee488_ren(0);
  std::printf("REN off\n");
  return StatusResult(status);
}

// REN true, and a device addressed to listen with REN true goes remote.
int Remote(Session&, const Args& args) {
  std::vector<int> addresses;
  int exit_status = kExitOk;
  if (!Addresses(args, &addresses, &exit_status)) return exit_status;
  const std::uint32_t status = ieee488_ren(1);
  std::printf("REN on\n");
  if (addresses.empty()) return StatusResult(status);
  std::string text = "UNL MTA";
  for (const int a : addresses) text += " " + ListenText(a);
  return RunText(text + " UNL");
}

int Llo(Session&, const Args&) { return RunText("LLO"); }

int Ifc(Session&, const Args&) { return RunText("IFC"); }

// Only a FIFO chip, or the extension block in extended mode, can see a
// listener; a foreign board asks its library.
bool CanProbeListeners() {
  return ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD) >= 0 || ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) != 0 ||
         ieee488_feature(GPBUS_FEATURE_EXTENDED_MODE) != 0;
}

// A device at a secondary address answers there alone. Where the board can
// see listeners each secondary address of a primary that did not answer is
// probed; on a plain board each gets an empty program message (END on the
// output end-of-string alone, which IEEE 488.2 devices take as no message)
// and the chip tells at once whether a listener took it.
bool SecondaryAnswers(int address, bool probe) {
  if (probe) return ieee488_listener_present(address) != 0;
  std::uint32_t stored = 0;
  return ieee488_send(address, "", 0, &stored) == 0;
}

int Scan(Session& session, const Args&) {
  ieee488_srq();  // brings the board up, so that the probes below know what it has
  const bool probe = CanProbeListeners();
  const auto timeout = static_cast<std::uint32_t>(ieee488_feature(GPBUS_FEATURE_TIMEOUT));
  if (!probe) ieee488_settimeout(kScanPollMs);
  ExplainTimeouts(false);  // an address with no device is no failure here
  session.found.clear();
  std::vector<int> silent;  // the primary addresses that did not answer
  for (int address = 0; address <= kHighestPrimary && !Cancelled(); ++address) {
    if (address == kOwnAddress) continue;
    bool answers = false;
    if (probe) {
      answers = ieee488_listener_present(address) != 0;
    } else {
      std::uint8_t byte = 0;
      std::uint32_t stored = 0;
      answers = ieee488_spoll(address, &byte, &stored) == 0;
    }
    (answers ? session.found : silent).push_back(address);
  }
  std::vector<int> secondary;
  for (const int primary : silent) {
    if (primary == 0) continue;  // primary*100+secondary cannot name primary 0's secondaries
    for (int s = 0; s <= kHighestPrimary && !Cancelled(); ++s) {
      if (SecondaryAnswers(primary * 100 + s, probe)) secondary.push_back(primary * 100 + s);
    }
  }
  ExplainTimeouts(true);
  if (!probe && !Cancelled()) ieee488_settimeout(timeout);
  std::string list;
  for (const int a : session.found) list += " " + std::to_string(a);
  if (probe) {
    for (const int a : secondary) list += " " + std::to_string(a);
    session.found.insert(session.found.end(), secondary.begin(), secondary.end());
    std::printf("listeners at:%s\n", list.empty() ? " none" : list.c_str());
  } else {
    std::printf("answering a serial poll at:%s\n", list.empty() ? " none" : list.c_str());
    if (!secondary.empty()) {
      std::string more;
      for (const int a : secondary) more += " " + std::to_string(a);
      std::printf("listeners at secondary addresses:%s\n", more.c_str());
      session.found.insert(session.found.end(), secondary.begin(), secondary.end());
    }
  }
  if (Cancelled()) {
    PrintError("cancelled: the scan ended by Ctrl-C");
    return kExitStatus;
  }
  return session.found.empty() ? kExitStatus : kExitOk;
}

constexpr Command kCommands[] = {
    {"clear", "[ADDR...]", "device clear: SDC to the devices at ADDR, or DCL to every device", 0, 15, Clear},
    {"trigger", "ADDR...", "group execute trigger (GET) to the devices at ADDR", 1, 15, Trigger},
    {"local", "[ADDR...]", "go to local (GTL) for the devices at ADDR, or REN off for every device", 0, 15, Local},
    {"remote", "[ADDR...]", "REN on, and the devices at ADDR addressed to listen: remote", 0, 15, Remote},
    {"llo", "", "local lockout (LLO) for every device", 0, 0, Llo},
    {"ifc", "", "interface clear: IFC pulsed, the board controller in charge", 0, 0, Ifc},
    {"scan", "", "lists the addresses that answer, secondary ones too (a serial poll where the board cannot probe)",
     0, 0, Scan},
};

}  // namespace

std::span<const Command> DeviceCommands() { return kCommands; }

}  // namespace gpbus::tool
