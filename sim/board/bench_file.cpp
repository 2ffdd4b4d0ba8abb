#include "board/bench_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "board/board_model.h"
#include "board/device_items.h"
#include "bus/bus.h"
#include "instruments/models.h"

namespace gpbus::sim {
namespace {

constexpr int kBoards = 4;  // board numbers 0 to 3

bool ParseNumber(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

bool ParseBoardNumber(const std::string& text, int* board) {
  long n = 0;
  if (!ParseNumber(text, &n) || n < 0 || n >= kBoards) return false;
  *board = static_cast<int>(n);
  return true;
}

bool SplitOption(const std::string& word, std::string* key, std::string* value) {
  const std::size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = word.substr(0, eq);
  *value = word.substr(eq + 1);
  return true;
}

const BoardLayout* FindBoard(const BenchLayout& layout, int index) {
  for (const BoardLayout& b : layout.boards) {
    if (b.index == index) return &b;
  }
  return nullptr;
}

}  // namespace

int CableOf(const BoardLayout& board) { return board.cable >= 0 ? board.cable : board.index; }

namespace {

bool ParseAddress(const std::string& text, long* address) {
  return ParseNumber(text, address) && *address >= 0 &&
         ((*address <= 30) || (*address >= 100 && *address / 100 <= 30 && *address % 100 <= 30));
}

// What is wrong with an address, as the tool says it.
std::string BadAddress(const std::string& text) {
  long n = 0;
  std::string why = "not a number";
  if (ParseNumber(text, &n)) {
    why = n < 0                   ? "an address is not negative"
          : n < 100               ? "primary addresses are 0 to 30 (a secondary is written primary*100+secondary)"
          : n / 100 > 30          ? "primary " + std::to_string(n / 100) + " is not 0 to 30"
                                  : "secondary " + std::to_string(n % 100) + " is not 0 to 30";
  }
  return "bad address '" + text + "': " + why;
}

// The options of a board line.
bool ParseBoard(const std::vector<std::string>& w, BoardLayout* board, std::string* why) {
  auto fail = [why](const std::string& text) {
    *why = text;
    return false;
  };
  if (w.size() < 3 || !ParseBoardNumber(w[1], &board->index)) {
    return fail("expected: board <0-3> plain|fifo|extended port=<base> [step=<n>] [depth=<words>] "
                "[byte_us=<n>] [reported=yes|no] [cable=<board>]");
  }
  if (!KnownBoardKind(w[2])) return fail("unknown board kind '" + w[2] + "' (known: " + KnownBoardKinds() + ")");
  board->kind = w[2];
  bool has_port = false;
  for (std::size_t i = 3; i < w.size(); ++i) {
    std::string key, value;
    long n = 0;
    if (!SplitOption(w[i], &key, &value)) return fail("expected key=value, got '" + w[i] + "'");
    if (key == "port" && ParseNumber(value, &n) && n > 0 && n < 0x10000) {
      board->base = static_cast<u16>(n);
      has_port = true;
    } else if (key == "step" && board->kind == "plain" && ParseNumber(value, &n) && n > 0 && n < 0x1000) {
      board->step = static_cast<u16>(n);
    } else if (key == "depth" && board->kind == "extended" && ParseNumber(value, &n) && n >= 2 && n <= 1024) {
      board->depth = static_cast<u16>(n);
    } else if (key == "byte_us" && board->kind == "extended" && ParseNumber(value, &n) && n >= 1 && n <= 1000) {
      board->byte_us = static_cast<u32>(n);
    } else if (key == "reported" && (value == "yes" || value == "no")) {
      board->reported = value == "yes";
    } else if (key == "cable") {
      if (!ParseBoardNumber(value, &board->cable) || board->cable == board->index) {
        return fail("bad cable '" + value + "' (another board's number, 0 to 3)");
      }
    } else {
      return fail("bad board option '" + w[i] + "'" +
                  (key == "step" && board->kind != "plain" ? " (a " + board->kind + " board has no step)"
                   : key == "depth" ? " (the extended board's FIFO: 2 to 1024 words)"
                                    : ""));
    }
  }
  if (!has_port) return fail("a board needs port=<base>");
  return true;
}

// An instrument line, with its options tried on a bus of its own so that
// a bad one is found at its line.
bool ParseInstrument(const std::vector<std::string>& w, InstrumentLayout* instrument, std::string* why) {
  long address = 0;
  if (w.size() < 3) {
    *why = "expected: instrument <kind> <address 0-30, or primary*100+secondary> [board=<board>] [key=value ...]";
    return false;
  }
  if (!ParseAddress(w[2], &address)) {
    *why = BadAddress(w[2]);
    return false;
  }
  instrument->kind = w[1];
  instrument->address = static_cast<int>(address);
  for (std::size_t i = 3; i < w.size(); ++i) {
    std::string key, value;
    if (!SplitOption(w[i], &key, &value)) {
      *why = "expected key=value, got '" + w[i] + "'";
      return false;
    }
    if (key == "board") {
      if (!ParseBoardNumber(value, &instrument->board)) {
        *why = "bad board '" + value + "' (0 to 3)";
        return false;
      }
    } else {
      instrument->options[key] = value;
    }
  }
  ManualClock clock;
  Bus bus(&clock);
  const int primary = instrument->address < 100 ? instrument->address : instrument->address / 100;
  const int secondary = instrument->address < 100 ? -1 : instrument->address % 100;
  return MakeInstrument(instrument->kind, &bus, primary, secondary, instrument->options, why) != nullptr;
}

bool ParseDeviceLine(const std::vector<std::string>& w, DeviceLayout* device, std::string* why) {
  long address = 0;
  if (w.size() < 2) {
    *why = "expected: device <address 0-30, or primary*100+secondary> [board=<board>]";
    return false;
  }
  if (!ParseAddress(w[1], &address)) {
    *why = BadAddress(w[1]);
    return false;
  }
  device->address = static_cast<int>(address);
  for (std::size_t i = 2; i < w.size(); ++i) {
    std::string key, value;
    if (!SplitOption(w[i], &key, &value) || key != "board" || !ParseBoardNumber(value, &device->board)) {
      *why = "unexpected '" + w[i] + "' (a device line takes board=<0-3>; its items follow on lines of their own)";
      return false;
    }
  }
  return true;
}

std::string Where(int line) { return line > 0 ? "line " + std::to_string(line) + ": " : std::string(); }

}  // namespace

bool ParseBench(const std::string& text, BenchLayout* layout, std::string* error) {
  *layout = BenchLayout{};
  std::istringstream lines(text);
  int number = 0;
  DeviceLayout* device = nullptr;  // the device whose items follow
  for (std::string line; std::getline(lines, line);) {
    ++number;
    auto fail = [&](const std::string& why) {
      *error = Where(number) + why;
      return false;
    };
    std::vector<Word> words;
    std::string why;
    if (!SplitLine(line, &words, &why)) return fail(why);
    if (words.empty()) continue;
    std::vector<std::string> w;
    for (const Word& word : words) w.push_back(word.text);
    if (IsDeviceItem(w[0]) && !words[0].quoted) {
      if (device == nullptr) return fail("'" + w[0] + "' outside a device: a line 'device <address>' comes first");
      if (!ParseDeviceItem(words, &device->description, &why)) return fail(w[0] + ": " + why);
      continue;
    }
    const bool in_device = device != nullptr;
    device = nullptr;
    if (w[0] == "board") {
      BoardLayout board;
      if (!ParseBoard(w, &board, &why)) return fail(why);
      board.line = number;
      layout->boards.push_back(board);
    } else if (w[0] == "instrument") {
      InstrumentLayout instrument;
      if (!ParseInstrument(w, &instrument, &why)) return fail(why);
      instrument.line = number;
      layout->instruments.push_back(instrument);
    } else if (w[0] == "device") {
      DeviceLayout d;
      if (!ParseDeviceLine(w, &d, &why)) return fail(why);
      d.line = number;
      layout->devices.push_back(d);
      device = &layout->devices.back();
    } else if (in_device) {
      return fail("unknown item '" + w[0] + "' (known in a device: " + DeviceItemNames() +
                  "; or a line board, instrument or device)");
    } else {
      return fail("unknown item '" + w[0] + "' (known: board, instrument, device)");
    }
  }
  return CheckLayout(*layout, error);
}

// An error shows the file's bytes that are not printable as \xHH, so a
// binary file given by mistake prints no control bytes to the terminal.
static std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

namespace {

// A bench file is a few hundred lines: anything this long is no bench file.
constexpr std::uintmax_t kLargestBenchFile = 1u << 20;

// The file's text when it is a regular file of at most kLargestBenchFile
// bytes; a FIFO, a device or a link to one is refused before it is read,
// so that it can neither block the reader nor feed it without end.
bool ReadBenchText(const std::string& path, std::string* text, std::string* error) {
#if defined(_WIN32)
  std::error_code failed;
  const auto status = std::filesystem::status(path, failed);
  if (failed || !std::filesystem::exists(status)) {
    *error = path + ": cannot read the bench file: " + (failed ? failed.message() : "no such file");
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    *error = path + ": a directory, not a bench file";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *error = path + ": not a regular file, so no bench file";
    return false;
  }
  if (std::filesystem::file_size(path, failed) > kLargestBenchFile) {
    *error = path + ": longer than " + std::to_string(kLargestBenchFile) + " bytes, so no bench file";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  if (!file) {
    *error = path + ": cannot read the bench file";
    return false;
  }
  *text = whole.str();
  return true;
#else
  // Opened without blocking (a FIFO would wait for a writer), then checked
  // on the descriptor, so what is checked is what is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = path + ": cannot read the bench file: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot read the bench file: ") + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "a directory, not a bench file";
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file, so no bench file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > kLargestBenchFile) {
    why = "longer than " + std::to_string(kLargestBenchFile) + " bytes, so no bench file";
  }
  text->clear();
  char chunk[8192];
  while (why.empty()) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) why = std::string("cannot read the bench file: ") + std::strerror(errno);
    if (got <= 0) break;
    text->append(chunk, static_cast<std::size_t>(got));
    if (text->size() > kLargestBenchFile) why = "longer than " + std::to_string(kLargestBenchFile) + " bytes, so no bench file";
  }
  close(fd);
  if (!why.empty()) *error = path + ": " + why;
  return why.empty();
#endif
}

}  // namespace

bool LoadBenchFile(const std::string& path, BenchLayout* layout, std::string* error) {
  std::string text;
  if (!ReadBenchText(path, &text, error)) {
    *error = Printable(*error);
    return false;
  }
  const bool parsed = ParseBench(text, layout, error);
  *error = Printable(*error);
  // A file with no board 0 leaves the library no board to find: every
  // command would wait its whole time-out.
  if (parsed && FindBoard(*layout, 0) == nullptr) {
    *error = path + ": no board 0: give it a line, e.g. board 0 plain port=0x2B8";
    return false;
  }
  if (parsed) return true;
  // "line N: problem" becomes "path:N: problem", as compilers write it.
  if (error->rfind("line ", 0) == 0) {
    const std::size_t colon = error->find(':');
    *error = path + ":" + error->substr(5, colon - 5) + error->substr(colon);
  } else {
    *error = path + ": " + *error;
  }
  return false;
}

bool CheckLayout(const BenchLayout& layout, std::string* error) {
  for (std::size_t i = 0; i < layout.boards.size(); ++i) {
    const BoardLayout& b = layout.boards[i];
    const std::string name = Where(b.line) + "board " + std::to_string(b.index);
    if (b.index < 0 || b.index >= kBoards) {
      *error = name + ": board numbers are 0 to 3";
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (layout.boards[j].index == b.index) {
        *error = name + " given twice";
        return false;
      }
    }
    if (b.cable < 0) continue;
    const BoardLayout* owner = FindBoard(layout, b.cable);
    if (owner == nullptr || owner == &b || owner->cable >= 0) {
      *error = name + ": cable=" + std::to_string(b.cable) +
               " names no board on the bench with a cable of its own";
      return false;
    }
  }
  // Board 0's cable is there even without board 0 (instruments alone).
  auto on_bench = [&](int board, int address, int line, const char* what) {
    if (board == 0 || FindBoard(layout, board) != nullptr) return true;
    *error = Where(line) + what + " at " + std::to_string(address) + ": board=" + std::to_string(board) +
             " is not on the bench";
    return false;
  };
  for (const InstrumentLayout& i : layout.instruments) {
    if (!on_bench(i.board, i.address, i.line, "instrument")) return false;
  }
  for (const DeviceLayout& d : layout.devices) {
    if (!on_bench(d.board, d.address, d.line, "device")) return false;
  }
  // Two devices at one address of one cable would both answer.
  struct Placed {
    int cable, address, line;
  };
  std::vector<Placed> placed;
  auto cable_of = [&](int board) {
    const BoardLayout* b = FindBoard(layout, board);
    return b != nullptr ? CableOf(*b) : board;
  };
  for (const InstrumentLayout& i : layout.instruments) placed.push_back({cable_of(i.board), i.address, i.line});
  for (const DeviceLayout& d : layout.devices) placed.push_back({cable_of(d.board), d.address, d.line});
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (placed[j].cable != placed[i].cable || placed[j].address != placed[i].address) continue;
      *error = Where(placed[i].line) + "address " + std::to_string(placed[i].address) + " is taken on cable " +
               std::to_string(placed[i].cable) + (placed[j].line > 0 ? " (line " + std::to_string(placed[j].line) + ")" : "");
      return false;
    }
  }
  return true;
}

BenchLayout DefaultBench() {
  BenchLayout layout;
  layout.boards.push_back(BoardLayout{0, "plain", 0x2B8, 1, true, -1});
  layout.instruments.push_back(InstrumentLayout{"meter", 5, {}, 0, 0});
  layout.instruments.push_back(InstrumentLayout{"block", 7, {}, 0, 0});
  layout.instruments.push_back(InstrumentLayout{"silent", 9, {}, 0, 0});
  return layout;
}

}  // namespace gpbus::sim
