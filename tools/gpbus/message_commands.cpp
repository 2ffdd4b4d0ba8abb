// The message exchange commands: send, enter, receive, query, the polls
// and the service-request wait. Each prints what it got and the status.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "line_input.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

constexpr long kDefaultMax = 1024;
constexpr long kLargestMax = 1L << 20;
constexpr std::uint8_t kRqs = 0x40;
// The controller chip's registers that the reads' own end-of-string
// detection is set in (write side): auxiliary mode and end-of-string.
constexpr std::uint16_t kRegAuxMode = 5;
constexpr std::uint16_t kRegEos = 7;
constexpr int kAuxRegA = 0x80;              // auxiliary register A, normal handshake
constexpr int kAuxAEndOnEos = 0x04 | 0x10;  // END on the end-of-string byte, all eight bits compared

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

// "... (28 bytes, ended by end-of-string \n)": how the read ended, as the
// chip and the count tell it. The end-of-string byte ends a read whether or
// not EOI came with it, and the chip then does not say which.
std::string Ending(const ReadResult& r) {
  if ((r.status & GPBUS_STATUS_TIMEOUT) != 0) return Cancelled() ? "cancelled" : "time-out";
  if (!r.bytes.empty() && r.eos >= 0 && static_cast<unsigned char>(r.bytes.back()) == r.eos) {
    return "ended by end-of-string " + ShowBytes(r.bytes.substr(r.bytes.size() - 1));
  }
  if ((r.status & GPBUS_STATUS_END) != 0) return "ended by END";
  if (r.bytes.size() == r.max) return "ended by the count: the device may have more";
  return "";
}

// A read's result: the bytes as they came, escaped, their count and how
// the read ended, then the status; END is no failure. With -q the bytes
// alone, without the end-of-string byte that ended them.
int BytesResult(const Session& session, const ReadResult& r) {
  if (Quiet()) {
    std::string shown = r.bytes;
    if (!shown.empty() && r.eos >= 0 && static_cast<unsigned char>(shown.back()) == r.eos) shown.pop_back();
    std::printf("%s\n", ShowBytes(shown).c_str());
  } else {
    const std::string ending = Ending(r);
    std::printf("\"%s\" (%zu byte%s%s%s)\n", ShowBytes(r.bytes).c_str(), r.bytes.size(), r.bytes.size() == 1 ? "" : "s",
                ending.empty() ? "" : ", ", ending.c_str());
    if (session.hex) std::fputs(HexLines(r.bytes).c_str(), stdout);
  }
  const std::uint32_t failure = r.status & ~GPBUS_STATUS_END;
  if (!Quiet()) std::printf("%s\n", DescribeStatus(r.status).c_str());
  return failure == 0 ? kExitOk : kExitStatus;
}

int EnterFrom(Session& session, int address, std::uint32_t max) {
  return BytesResult(session, ReadMessage(session, address, max));
}

}  // namespace

ReadResult ReadMessage(Session& session, int address, std::uint32_t max) {
  ReadResult r;
  r.max = max;
  const int board = session.board;
  if (HoldBoard(board) != 0) {
    r.status = GPBUS_STATUS_TIMEOUT;
    return r;
  }
  if (session.input_eos == kEosAsked) {
    session.input_eos = static_cast<unsigned char>(ieee488_feature(GPBUS_FEATURE_INPUT_EOS));
  }
  r.eos = session.input_eos;
  if (address >= 0) {
    std::string text = "UNL UNT MLA TALK " + std::to_string(address < 100 ? address : address / 100);
    if (address >= 100) text += " SEC " + std::to_string(address % 100);
    std::uint32_t stored = 0;
    r.status = ieee488_transmit(text.c_str(), static_cast<std::uint32_t>(text.size()), &stored);
  }
  if (r.status == 0 && Cancelled()) r.status = GPBUS_STATUS_TIMEOUT;  // Ctrl-C before the read began
  if (r.status == 0) {
    if (r.eos >= 0) ieee488_outp(kRegEos, r.eos);
    ieee488_outp(kRegAuxMode, kAuxRegA | (r.eos >= 0 ? kAuxAEndOnEos : 0));
    // A device's read takes control before its last byte, so that one cut
    // at the count leaves the next byte with the device for the next read.
    const std::uint16_t take_control = IEEE488_RARRTCSE[board];
    IEEE488_RARRTCSE[board] = address >= 0 ? 1 : 0;
    std::vector<std::uint8_t> buffer(max == 0 ? 1 : max);
    std::uint32_t got = 0, stored = 0;
    SetReadSource(address);
    r.status = ieee488_rarray(buffer.data(), max, &got, &stored);
    SetReadSource(-1);
    IEEE488_RARRTCSE[board] = take_control;
    ieee488_outp(kRegAuxMode, kAuxRegA);
    r.bytes.assign(reinterpret_cast<const char*>(buffer.data()), got);
    if (address >= 0) {
      std::uint32_t stored_untalk = 0;
      ieee488_transmit("UNT UNL", 7, &stored_untalk);
    }
  }
  ReleaseBoard(board);
  return r;
}

namespace {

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
  return BytesResult(session, ReadMessage(session, -1, max));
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
    if (!Quiet()) std::printf("send: ");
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
  int address = -1, exit_status = 0;
  if (!args.empty() && !Address(args[0], &address, &exit_status)) return exit_status;
  std::uint8_t byte = 0;
  // At a prompt the wait says so first: a wait that lasts shows what it is.
  if (InputIsTerminal()) std::printf("waiting for a service request (Ctrl-C cancels)\n");
  std::fflush(stdout);
  const std::uint32_t status = address < 0 ? ieee488_waitSRQ(&stored) : ieee488_waitSRQDevice(address, &byte, &stored);
  // The library's cancel ends the wait with status 0: it is no request.
  // (A wait that saw its shortened time-out first has said so already.)
  if (Cancelled()) {
    if (status == 0) {
      PrintError("cancelled: " +
                 std::string(address < 0 ? "ieee488_waitSRQ(&status)"
                                         : "ieee488_waitSRQDevice(" + std::to_string(address) + ", &poll_byte, &status)") +
                 " ended by Ctrl-C");
    }
    return kExitStatus;
  }
  if (status == 0 && address >= 0) std::printf("%s\n", PollByteText(byte).c_str());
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
