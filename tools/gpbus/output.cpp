// Reading the tool's arguments and printing its results.
#include <cstdio>
#include <cstdlib>

#include "gpbuslib.h"
#include "tool.h"

namespace gpbus::tool {

namespace {

std::string& ErrorPlace() {
  static std::string place;
  return place;
}

}  // namespace

void SetErrorPlace(const std::string& place) { ErrorPlace() = place; }

void PrintError(const std::string& why) {
  std::fflush(stdout);  // the error follows what the command printed
  std::fprintf(stderr, "gpbus: %s%s\n", ErrorPlace().c_str(), why.c_str());
}

int UsageError(const std::string& why) {
  PrintError(why);
  std::fputs("usage: gpbus [OPTIONS] COMMAND [ARGUMENTS], or gpbus alone for a session (gpbus --help)\n", stderr);
  return kExitUsage;
}

std::string ExpectedUsage(const Command& command) {
  return std::string("expected: ") + command.name + (command.synopsis[0] != '\0' ? " " : "") + command.synopsis;
}

int ArgumentError(const std::string& why) {
  PrintError(why);
  return kExitUsage;
}

std::string DescribeStatus(std::uint32_t status) {
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kBits[] = {{GPBUS_STATUS_BAD_TOKEN, "bad token"},   {GPBUS_STATUS_NOT_ADDRESSED, "not addressed"},
               {GPBUS_STATUS_MODE_ERROR, "mode error"}, {GPBUS_STATUS_TIMEOUT, "time-out"},
               {GPBUS_STATUS_NO_KEYWORD, "no keyword"}, {GPBUS_STATUS_END, "END"},
               {GPBUS_STATUS_NOT_CONTROLLER, "not controller"}};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02X", status);
  std::string text = std::string("status ") + hex;
  if (status == 0) return text + " (ok)";
  std::string names;
  std::uint32_t known = 0;
  for (const auto& b : kBits) {
    known |= b.bit;
    if ((status & b.bit) == 0) continue;
    if (!names.empty()) names += ", ";
    // The chip's output error shares the bit: say which it was.
    names += b.bit == GPBUS_STATUS_TIMEOUT && EndedWithoutListener(status) ? "no listener" : b.name;
  }
  if ((status & ~known) != 0) names += names.empty() ? "other bits" : ", other bits";
  return text + " (" + names + ")";
}

namespace {
bool g_quiet = false;
}  // namespace

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

int StatusResult(std::uint32_t status) {
  if (!g_quiet) std::printf("%s\n", DescribeStatus(status).c_str());
  return status == 0 ? kExitOk : kExitStatus;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseText(const std::string& arg, std::string* bytes, std::string* error) {
  bytes->clear();
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] != '\\') {
      *bytes += arg[i];
      continue;
    }
    if (i + 1 == arg.size()) {
      *error = "a text ends with a lone backslash (write \\\\ for one)";
      return false;
    }
    const char e = arg[++i];
    switch (e) {
      case 'n': *bytes += '\n'; break;
      case 'r': *bytes += '\r'; break;
      case 't': *bytes += '\t'; break;
      case '\\': *bytes += '\\'; break;
      case 'x': {
        const int hi = i + 1 < arg.size() ? HexDigit(arg[i + 1]) : -1;
        const int lo = i + 2 < arg.size() ? HexDigit(arg[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "bad escape in a text: \\x needs two hexadecimal digits";
          return false;
        }
        *bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        *error = std::string("bad escape in a text: \\") + e + " (known: \\n \\r \\t \\\\ \\xHH)";
        return false;
    }
  }
  return true;
}

std::string ShowBytes(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\\': text += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          text += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", b);
          text += hex;
        }
    }
  }
  return text;
}

std::string HexLines(const std::string& bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    char head[24];
    std::snprintf(head, sizeof head, "  %04X ", static_cast<unsigned>(at));
    text += head;
    for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(bytes[i]));
      text += hex;
    }
    text += "\n";
  }
  return text;
}

bool ParseNumber(const std::string& arg, long low, long high, long* value) {
  if (arg.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(arg.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

bool ParseAddress(const std::string& arg, int* address, std::string* error) {
  long v = 0;
  std::string why;
  if (!ParseNumber(arg, -0x7FFFFFFF, 0x7FFFFFFF, &v)) {
    why = "not a number";
  } else if (v < 0) {
    why = "an address is not negative: 0 to 30, or primary*100+secondary, e.g. 305";
  } else if (v > 30 && v < 100) {
    why = "primary addresses are 0 to 30 (a secondary is written primary*100+secondary, e.g. 305)";
  } else if (v >= 100 && v / 100 > 30) {
    why = "primary " + std::to_string(v / 100) + " is not 0 to 30";
  } else if (v >= 100 && v % 100 > 30) {
    why = "secondary " + std::to_string(v % 100) + " is not 0 to 30";
  }
  if (!why.empty()) {
    *error = "bad address '" + arg + "': " + why;
    return false;
  }
  *address = static_cast<int>(v);
  return true;
}

bool ParseTimeout(const std::string& arg, std::uint32_t* ms, std::string* error) {
  unsigned long long value = kTimeoutNone;
  char* end = nullptr;
  if (arg != "none") {
    // strtoull, not ParseNumber: a long has 32 bits on Windows.
    const bool digits = !arg.empty() && arg[0] >= '0' && arg[0] <= '9';
    value = digits ? std::strtoull(arg.c_str(), &end, 10) : 0;
    if (!digits || *end != '\0' || value >= kTimeoutNone) {
      *error = "bad time-out '" + arg + "': milliseconds 0 to 4294967294, or none";
      return false;
    }
  }
  if (ms != nullptr) *ms = static_cast<std::uint32_t>(value);
  return true;
}

std::string DescribeTimeout() {
  const auto ms = static_cast<std::uint32_t>(ieee488_feature(GPBUS_FEATURE_TIMEOUT));
  if (ms == kTimeoutNone) return "time-out none (4294967295 ms, the longest the library waits: about 49 days)";
  return "time-out " + std::to_string(ms) + " ms";
}

}  // namespace gpbus::tool
