// The message exchange commands: send, enter, receive, query, the polls
// and the service-request wait. Each prints what it got and the status.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr long kDefaultMax = 1024;
constexpr long kLargestMax = 1L << 20;
constexpr std::uint8_t kRqs = 0x40;

bool Address(const std::string& arg, int* address, int* exit_status) {
  std::string error;
  if (ParseAddress(arg, address, &error)) return true;
  *exit_status = ArgumentError(error);
  return false;
}

// [MAX] of enter, receive and query; MAX is args[at] when it is given.
bool MaxCount(const Args& args, std::size_t at, std::uint32_t* max, int* exit_status) {
  long value = kDefaultMax;
  if (args.size() > at && !ParseNumber(args[at], 0, kLargestMax, &value)) {
    *exit_status = ArgumentError("bad count '" + args[at] + "': 0 to " + std::to_string(kLargestMax));
    return false;
  }
  *max = static_cast<std::uint32_t>(value);
  return true;
}

bool Text(const std::string& arg, std::string* bytes, int* exit_status) {
  std::string error;
  if (ParseText(arg, bytes, &error)) return true;
  *exit_status = ArgumentError(error);
  return false;
}

// "GPBUS SIM,DMM 100,SIM05,1.0" (27 bytes), with hex on the bytes in
// hexadecimal, 16 a line after their offset, then the status.
int BytesResult(const Session& session, const std::vector<char>& buffer, std::uint32_t count, std::uint32_t status) {
  const std::string bytes(buffer.data(), count);
  std::printf("\"%s\" (%u byte%s)\n", ShowBytes(bytes).c_str(), count, count == 1 ? "" : "s");
  if (session.hex) std::fputs(HexLines(bytes).c_str(), stdout);
  return StatusResult(status);
}

std::string PollByteText(std::uint8_t byte) {
  char text[48];
  std::snprintf(text, sizeof text, "poll byte 0x%02X%s", byte, (byte & kRqs) != 0 ? " (service requested)" : "");
  return text;
}

// The operations' results, not what they stored: an operation refused
// before it ran (the board lock not obtained) returns 8 and may have stored 0.
std::uint32_t SendText(int address, const std::string& bytes) {
  std::uint32_t stored = 0;
  return ieee488_send(address, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &stored);
}

int EnterFrom(const Session& session, int address, std::uint32_t max) {
  std::vector<char> buffer(max + 1);
  std::uint32_t count = 0;
  std::uint32_t stored = 0;
  const std::uint32_t status = ieee488_enter(buffer.data(), max, &count, address, &stored);
  return BytesResult(session, buffer, count, status);
}

int Send(Session&, const Args& args) {
  int address = 0, exit_status = 0;
  std::string bytes;
  if (!Address(args[0], &address, &exit_status) || !Text(args[1], &bytes, &exit_status)) return exit_status;
  return StatusResult(SendText(address, bytes));
}

int Enter(Session& session, const Args& args) {
  int address = 0, exit_status = 0;
  std::uint32_t max = 0;
  if (!Address(args[0], &address, &exit_status) || !MaxCount(args, 1, &max, &exit_status)) return exit_status;
  return EnterFrom(session, address, max);
}

int Receive(Session& session, const Args& args) {
  int exit_status = 0;
  std::uint32_t max = 0;
  if (!MaxCount(args, 0, &max, &exit_status)) return exit_status;
  std::vector<char> buffer(max + 1);
  std::uint32_t count = 0;
  std::uint32_t stored = 0;
  const std::uint32_t status = ieee488_receive(buffer.data(), max, &count, &stored);
  return BytesResult(session, buffer, count, status);
}

int Query(Session& session, const Args& args) {
  int address = 0, exit_status = 0;
  std::string bytes;
  std::uint32_t max = 0;
  if (!Address(args[0], &address, &exit_status) || !Text(args[1], &bytes, &exit_status) ||
      !MaxCount(args, 2, &max, &exit_status)) {
    return exit_status;
  }
  const std::uint32_t status = SendText(address, bytes);
  if (status != 0) {
    std::printf("send: ");
    return StatusResult(status);
  }
  return EnterFrom(session, address, max);
}

int SerialPoll(Session&, const Args& args) {
  int address = 0, exit_status = 0;
  if (!Address(args[0], &address, &exit_status)) return exit_status;
  std::uint8_t byte = 0;
  std::uint32_t stored = 0;
  const std::uint32_t status = ieee488_spoll(address, &byte, &stored);
  if (status == 0) std::printf("%s\n", PollByteText(byte).c_str());
  return StatusResult(status);
}

int ParallelPoll(Session&, const Args&) {
  std::uint8_t response = 0;
  ieee488_ppoll(&response);
  std::string lines;
  for (int n = 0; n < 8; ++n) {
    if ((response & (1u << n)) != 0) lines += (lines.empty() ? "" : " ") + std::to_string(n + 1);
  }
  std::printf("parallel poll 0x%02X (%s)\n", response, lines.empty() ? "no line" : ("lines " + lines).c_str());
  return kExitOk;
}

int Srq(Session&, const Args&) {
  std::printf("SRQ %s\n", ieee488_srq() != 0 ? "asserted" : "not asserted");
  return kExitOk;
}

int WaitSrq(Session&, const Args& args) {
  std::uint32_t stored = 0;
  if (args.empty()) return StatusResult(ieee488_waitSRQ(&stored));
  int address = 0, exit_status = 0;
  if (!Address(args[0], &address, &exit_status)) return exit_status;
  std::uint8_t byte = 0;
  const std::uint32_t status = ieee488_waitSRQDevice(address, &byte, &stored);
  if (status == 0) std::printf("%s\n", PollByteText(byte).c_str());
  return StatusResult(status);
}

constexpr Command kCommands[] = {
    {"send", "ADDR TEXT", "sends TEXT and the output end-of-string to the device at ADDR", 2, 2, Send},
    {"enter", "ADDR [MAX]", "reads up to MAX bytes (1024) from the device at ADDR", 1, 2, Enter},
    {"receive", "[MAX]", "reads as listener from the talker addressed before", 0, 1, Receive},
    {"query", "ADDR TEXT [MAX]", "sends TEXT, then reads the answer, e.g. query 5 \"*IDN?\"", 2, 3, Query},
    {"spoll", "ADDR", "serial-polls the device at ADDR", 1, 1, SerialPoll},
    {"ppoll", "", "parallel poll: the lines the configured devices answer on", 0, 0, ParallelPoll},
    {"srq", "", "tells whether a device holds SRQ", 0, 0, Srq},
    {"wait-srq", "[ADDR]", "waits for a service request (of the device at ADDR, polling it)", 0, 1, WaitSrq},
};

}  // namespace

std::span<const Command> MessageCommands() { return kCommands; }

}  // namespace gpbus::tool
