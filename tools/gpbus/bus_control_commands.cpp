// gpbus ren, atn, cmd and probe: the bus lines and raw commands by hand, and
// the board and listener probes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

bool ParseOnOff(const std::string& arg, bool* on) {
  if (arg != "on" && arg != "off") return false;
  *on = arg == "on";
  return true;
}

// A command byte in hexadecimal: 3F or 0x3F.
bool ParseHexByte(const std::string& arg, std::uint8_t* byte) {
  const std::string digits = arg.rfind("0x", 0) == 0 || arg.rfind("0X", 0) == 0 ? arg.substr(2) : arg;
  if (digits.empty() || digits.size() > 2) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(digits.c_str(), &end, 16);
  if (*end != '\0') return false;
  *byte = static_cast<std::uint8_t>(v);
  return true;
}

int Ren(Session&, const Args& args) {
  bool on = false;
  if (!ParseOnOff(args[0], &on)) return ArgumentError("expected: ren on|off");
  ieee488_ren(on ? 1 : 0);
  std::printf("REN %s\n", on ? "on" : "off");
  return kExitOk;
}

int Atn(Session&, const Args& args) {
  bool on = false;
  if (!ParseOnOff(args[0], &on)) return ArgumentError("expected: atn on|off");
  std::uint32_t status = 0;
  ieee488_atn(on ? 1 : 0, &status);
  return StatusResult(status);
}

int Cmd(Session&, const Args& args) {
  std::vector<std::uint8_t> bytes;
  for (const std::string& a : args) {
    std::uint8_t b = 0;
    if (!ParseHexByte(a, &b)) return ArgumentError("bad command byte '" + a + "': two hexadecimal digits, e.g. 3F");
    bytes.push_back(b);
  }
  std::uint32_t status = 0;
  ieee488_commands(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &status);
  return StatusResult(status);
}

// The probe brings a board up first (as every bus operation does), so the
// FIFO chip's test has run when its answer is read.
int ProbeBoard() {
  const int board = ieee488_feature(GPBUS_FEATURE_BOARD);
  const std::uint8_t present = ieee488_board_present();
  const char* what = present == 3   ? "an extended board"
                     : present == 0 ? "no board answers"
                     : ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD) >= 0 ? "a foreign board"
                     : ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) != 0
                         ? "a FIFO board (a controller chip with a FIFO)"
                                                                         : "a plain board (a controller chip)";
  std::printf("board %d: %s (%u)\n", board, what, present);
  return present != 0 ? kExitOk : kExitStatus;
}

int ProbeListener(const std::string& arg) {
  int address = 0;
  std::string error;
  if (!ParseAddress(arg, &address, &error)) return ArgumentError(error);
  const std::uint8_t present = ieee488_listener_present(address);
  // Only a FIFO chip or the extension block in extended mode can see a listener.
  const bool native = ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD) < 0;
  const bool can_tell = !native || ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) != 0 ||
                        ieee488_feature(GPBUS_FEATURE_EXTENDED_MODE) != 0;
  if (!can_tell) {
    std::printf("listener at %d: not tested (a plain board cannot see listeners; scan serial-polls instead)\n",
                address);
    return kExitOk;
  }
  std::printf("listener at %d: %s\n", address, present ? "present" : "none");
  return present ? kExitOk : kExitStatus;
}

int Probe(Session&, const Args& args) { return args.empty() ? ProbeBoard() : ProbeListener(args[0]); }

constexpr Command kCommands[] = {
    {"ren", "on|off", "sets or clears REN", 1, 1, Ren},
    {"atn", "on|off", "asserts or releases ATN", 1, 1, Atn},
    {"cmd", "HEX...", "sends raw command bytes with ATN, e.g. cmd 3F 5F (ATN stays asserted)", 1, 64, Cmd},
    {"probe", "[ADDR]", "tells what kind of board answers, or with ADDR whether a device listens there", 0, 1, Probe},
};

}  // namespace

std::span<const Command> BusControlCommands() { return kCommands; }

}  // namespace gpbus::tool
