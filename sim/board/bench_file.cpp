#include "board/bench_file.h"

#include <cstdlib>
#include <sstream>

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

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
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

bool ParseBench(const std::string& text, BenchLayout* layout, std::string* error) {
  *layout = BenchLayout{};
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (w[0] == "board") {
      BoardLayout board;
      if (w.size() < 3 || !ParseBoardNumber(w[1], &board.index)) {
        return fail("expected: board <0-3> plain|fifo|extended port=<base> [step=<n>] [depth=<words>] "
                    "[reported=yes|no] [cable=<board>]");
      }
      if (w[2] != "plain" && w[2] != "fifo" && w[2] != "extended") {
        return fail("unknown board kind '" + w[2] + "' (known: plain, fifo, extended)");
      }
      board.kind = w[2];
      bool has_port = false;
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::string key, value;
        long n = 0;
        if (!SplitOption(w[i], &key, &value)) return fail("expected key=value, got '" + w[i] + "'");
        if (key == "port" && ParseNumber(value, &n) && n > 0 && n < 0x10000) {
          board.base = static_cast<u16>(n);
          has_port = true;
        } else if (key == "step" && board.kind == "plain" && ParseNumber(value, &n) && n > 0 && n < 0x1000) {
          board.step = static_cast<u16>(n);
        } else if (key == "depth" && board.kind == "extended" && ParseNumber(value, &n) && n >= 2 && n <= 1024 &&
                   (n & (n - 1)) == 0) {
          board.depth = static_cast<u16>(n);
        } else if (key == "reported" && (value == "yes" || value == "no")) {
          board.reported = value == "yes";
        } else if (key == "cable") {
          if (!ParseBoardNumber(value, &board.cable) || board.cable == board.index) {
            return fail("bad cable '" + value + "' (another board's number, 0 to 3)");
          }
        } else {
          return fail("bad board option '" + w[i] + "'" +
                      (key == "step" && board.kind != "plain" ? " (a " + board.kind + " board has no step)"
                       : key == "depth" ? " (the extended board's FIFO: a power of two from 2 to 1024)"
                                        : ""));
        }
      }
      if (!has_port) return fail("a board needs port=<base>");
      layout->boards.push_back(board);
    } else if (w[0] == "instrument") {
      long address = 0;
      if (w.size() < 3 || !ParseNumber(w[2], &address) || address < 0 ||
          (address < 100 && address > 30) || (address >= 100 && (address / 100 > 30 || address % 100 > 30))) {
        return fail("expected: instrument <kind> <address 0-30, or primary*100+secondary> [board=<board>] "
                    "[key=value ...]");
      }
      InstrumentLayout instrument;
      instrument.kind = w[1];
      instrument.address = static_cast<int>(address);
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::string key, value;
        if (!SplitOption(w[i], &key, &value)) return fail("expected key=value, got '" + w[i] + "'");
        if (key == "board") {
          if (!ParseBoardNumber(value, &instrument.board)) return fail("bad board '" + value + "' (0 to 3)");
        } else {
          instrument.options[key] = value;
        }
      }
      layout->instruments.push_back(instrument);
    } else {
      return fail("unknown item '" + w[0] + "' (known: board, instrument)");
    }
  }
  return CheckLayout(*layout, error);
}

bool CheckLayout(const BenchLayout& layout, std::string* error) {
  for (std::size_t i = 0; i < layout.boards.size(); ++i) {
    const BoardLayout& b = layout.boards[i];
    const std::string name = "board " + std::to_string(b.index);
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
  for (const InstrumentLayout& i : layout.instruments) {
    // Board 0's cable is there even without board 0 (instruments alone).
    if (i.board != 0 && FindBoard(layout, i.board) == nullptr) {
      *error = "instrument at " + std::to_string(i.address) + ": board=" + std::to_string(i.board) +
               " is not on the bench";
      return false;
    }
  }
  return true;
}

BenchLayout DefaultBench() {
  BenchLayout layout;
  layout.boards.push_back(BoardLayout{0, "plain", 0x2B8, 1, true, -1});
  layout.instruments.push_back(InstrumentLayout{"meter", 5, {}, 0});
  layout.instruments.push_back(InstrumentLayout{"block", 7, {}, 0});
  layout.instruments.push_back(InstrumentLayout{"silent", 9, {}, 0});
  return layout;
}

}  // namespace gpbus::sim
