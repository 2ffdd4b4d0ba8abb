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
constexpr int kHighestPrimary = 30;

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
  ieee488_ren(0);  // REN false: every device goes to local
  std::printf("REN off\n");
  return kExitOk;
}

// REN true, and a device addressed to listen with REN true goes remote.
int Remote(Session&, const Args& args) {
  std::vector<int> addresses;
  int exit_status = kExitOk;
  if (!Addresses(args, &addresses, &exit_status)) return exit_status;
  ieee488_ren(1);
  std::printf("REN on\n");
  if (addresses.empty()) return kExitOk;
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

int Scan(Session& session, const Args&) {
  ieee488_srq();  // brings the board up, so that the probes below know what it has
  const bool probe = CanProbeListeners();
  const auto timeout = static_cast<std::uint32_t>(ieee488_feature(GPBUS_FEATURE_TIMEOUT));
  if (!probe) ieee488_settimeout(kScanPollMs);
  ExplainTimeouts(false);  // an address with no device is no failure here
  session.found.clear();
  for (int address = 0; address <= kHighestPrimary; ++address) {
    if (address == 21) continue;  // the board's own address
    bool answers = false;
    if (probe) {
      answers = ieee488_listener_present(address) != 0;
    } else {
      std::uint8_t byte = 0;
      std::uint32_t stored = 0;
      answers = ieee488_spoll(address, &byte, &stored) == 0;
    }
    if (answers) session.found.push_back(address);
  }
  ExplainTimeouts(true);
  if (!probe) ieee488_settimeout(timeout);
  std::string list;
  for (const int a : session.found) list += " " + std::to_string(a);
  std::printf("%s:%s\n", probe ? "listeners at" : "answering a serial poll at", list.empty() ? " none" : list.c_str());
  return session.found.empty() ? kExitStatus : kExitOk;
}

constexpr Command kCommands[] = {
    {"clear", "[ADDR...]", "device clear: SDC to the devices at ADDR, or DCL to every device", 0, 15, Clear},
    {"trigger", "ADDR...", "group execute trigger (GET) to the devices at ADDR", 1, 15, Trigger},
    {"local", "[ADDR...]", "go to local (GTL) for the devices at ADDR, or REN off for every device", 0, 15, Local},
    {"remote", "[ADDR...]", "REN on, and the devices at ADDR addressed to listen: remote", 0, 15, Remote},
    {"llo", "", "local lockout (LLO) for every device", 0, 0, Llo},
    {"ifc", "", "interface clear: IFC pulsed, the board controller in charge", 0, 0, Ifc},
    {"scan", "", "lists the addresses 0 to 30 that answer (a serial poll where the board cannot probe)", 0, 0,
     Scan},
};

}  // namespace

std::span<const Command> DeviceCommands() { return kCommands; }

}  // namespace gpbus::tool
