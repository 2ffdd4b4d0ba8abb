// gpbus timeout, eos, feature and settings: the current board's settings.
// A setting lasts for the run of the tool that gives it; nothing is kept.
#include <cstdint>
#include <cstdio>
#include <string>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {
namespace {

// A character argument: a number 0 to 255 (decimal, or 0x hexadecimal),
// else one character (escapes allowed): "10", "0x0A" and "\n" are LF, and
// the digit 0 is "\x30".
bool ParseCharacter(const std::string& arg, std::uint8_t* c, std::string* error) {
  long n = 0;
  if (ParseNumber(arg, 0, 255, &n)) {
    *c = static_cast<std::uint8_t>(n);
    return true;
  }
  std::string bytes;
  if (ParseText(arg, &bytes, error) && bytes.size() == 1 && !(arg[0] >= '0' && arg[0] <= '9')) {
    *c = static_cast<std::uint8_t>(bytes[0]);
    return true;
  }
  *error = "bad character '" + arg + "': a number 0 to 255, or one character (\\n \\r \\t \\\\ \\xHH; a digit as \\x30 to \\x39)";
  return false;
}

// A character as the feature answers give it (a signed byte): "\n" (0x0A).
std::string ShowCharacter(std::int32_t answer) {
  const auto c = static_cast<unsigned char>(answer & 0xFF);
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", c);
  return "\"" + ShowBytes(std::string(1, static_cast<char>(c))) + "\" (" + hex + ")";
}

std::string OutputEos() {
  std::string text = ShowCharacter(ieee488_feature(GPBUS_FEATURE_OUTPUT_EOS));
  const std::int32_t second = ieee488_feature(GPBUS_FEATURE_OUTPUT_EOS2);
  if (second != 0) text += " then " + ShowCharacter(second);
  return text;
}

const char* YesNo(std::int32_t v) { return v != 0 ? "yes" : "no"; }
const char* OnOff(std::int32_t v) { return v != 0 ? "on" : "off"; }

// The library makes 0 and 1 its shortest, 2 ms (0 also ends a service-request
// wait running on another thread); none is its longest.
int Timeout(Session&, const Args& args) {
  std::uint32_t ms = 0;
  std::string error;
  if (!ParseTimeout(args[0], &ms, &error)) return ArgumentError(error);
  ieee488_settimeout(ms);
  std::printf("%s%s\n", DescribeTimeout().c_str(),
              ms < 2 ? " (the library's shortest; timeout none waits longest)" : "");
  return kExitOk;
}

int Eos(Session& session, const Args& args) {
  const bool input = args[0] == "in";
  if (!input && args[0] != "out") return ArgumentError("expected: eos in CHAR|none, or eos out CHAR [CHAR]");
  if (input && args.size() != 2) return ArgumentError("expected: eos in CHAR|none");
  // The tool's reads then end on END or the count alone; the library keeps its own.
  if (input && args[1] == "none") {
    session.input_eos = kEosNone;
    std::printf("input end of string none: reads end on END or the count\n");
    return kExitOk;
  }
  std::uint8_t first = 0, second = 0;
  std::string error;
  if (!ParseCharacter(args[1], &first, &error)) return ArgumentError(error);
  if (args.size() == 3 && !ParseCharacter(args[2], &second, &error)) return ArgumentError(error);
  if (input) {
    ieee488_setinputEOS(first);
    session.input_eos = first;
    std::printf("input end of string %s\n", ShowCharacter(ieee488_feature(GPBUS_FEATURE_INPUT_EOS)).c_str());
  } else {
    // A second NUL is asked for as 0x100: the library then sends it.
    ieee488_setoutputEOS(first, args.size() == 3 ? (second != 0 ? second : 0x100) : 0);
    std::printf("output end of string %s\n", OutputEos().c_str());
  }
  return kExitOk;
}

int Feature(Session&, const Args& args) {
  long n = 0;
  if (!ParseNumber(args[0], -0x7FFFFFFF, 0x7FFFFFFF, &n)) return ArgumentError("bad feature '" + args[0] + "'");
  std::printf("%d\n", ieee488_feature(static_cast<int>(n)));
  return kExitOk;
}

// A board is brought up by its first bus operation, which also tests for the
// FIFO chip and the extension block: ieee488_srq, which changes nothing,
// brings it up first, so the settings show what the board has.
int Settings(Session& session, const Args&) {
  ieee488_srq();
  const std::int32_t board = ieee488_feature(GPBUS_FEATURE_BOARD);
  const std::int32_t foreign = ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD);
  if (foreign >= 0) {
    std::printf("board %d: foreign, board %d of the foreign library\n", board, foreign);
  } else {
    std::printf("board %d: native, port 0x%X, spacing %d, clock %d MHz%s\n", board,
                ieee488_feature(GPBUS_FEATURE_PORT), ieee488_feature(GPBUS_FEATURE_SPACING),
                ieee488_feature(GPBUS_FEATURE_CLOCK),
                ieee488_feature(GPBUS_FEATURE_UNREPORTED) ? ", not listed by the port driver" : "");
  }
  std::printf("%s\n", DescribeTimeout().replace(0, 8, "time-out:").c_str());
  const std::string input = session.input_eos == kEosNone ? std::string("none (reads end on END or the count)")
                                                          : ShowCharacter(ieee488_feature(GPBUS_FEATURE_INPUT_EOS));
  std::printf("end of string: input %s, output %s\n", input.c_str(), OutputEos().c_str());
  std::printf("hardware: FIFO chip %s, extension block %s\n", YesNo(ieee488_feature(GPBUS_FEATURE_FIFO_CHIP)),
              YesNo(ieee488_feature(GPBUS_FEATURE_EXTENSION)));
  std::printf("modes: extended %s, source delay %s, attention mode %d, DMA channel %d\n",
              OnOff(ieee488_feature(GPBUS_FEATURE_EXTENDED_MODE)), OnOff(ieee488_feature(GPBUS_FEATURE_SOURCE_DELAY)),
              ieee488_feature(GPBUS_FEATURE_ATN_MODE), ieee488_feature(GPBUS_FEATURE_DMA_CHANNEL));
  return kExitOk;
}

constexpr Command kCommands[] = {
    {"timeout", "MS|none", "sets the time-out of every wait in milliseconds (0 and 1 give 2), or none: the longest",
     1, 1, Timeout},
    {"eos", "in|out CHAR [CHAR]",
     "sets the input or output end-of-string (a number 0 to 255, or a character: \\n); eos in none: reads end on "
     "END or the count",
     2, 3, Eos},
    {"feature", "N", "prints the library's answer to feature question N", 1, 1, Feature},
    {"settings", "", "prints the board's port, spacing, clock, time-out, end of string and modes", 0, 0, Settings},
};

}  // namespace

std::span<const Command> SettingsCommands() { return kCommands; }

}  // namespace gpbus::tool
