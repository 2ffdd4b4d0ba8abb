#include "board/bench.h"

#include <cstring>
#include <sstream>

#include "instruments/ieee4882_device.h"
#include "instruments/models.h"
#include "port/port_protocol.h"

namespace gpbus::sim {
namespace {

bool ParseNumber(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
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

}  // namespace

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
      long index = 0;
      if (w.size() < 3 || !ParseNumber(w[1], &index) || index < 0 || index > 3) {
        return fail("expected: board <0-3> plain port=<base> [step=<n>] [reported=yes|no]");
      }
      if (w[2] != "plain") return fail("unknown board kind '" + w[2] + "' (known: plain)");
      BoardLayout board;
      board.index = static_cast<int>(index);
      board.kind = w[2];
      bool has_port = false;
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::string key, value;
        long n = 0;
        if (!SplitOption(w[i], &key, &value)) return fail("expected key=value, got '" + w[i] + "'");
        if (key == "port" && ParseNumber(value, &n) && n > 0 && n < 0x10000) {
          board.base = static_cast<u16>(n);
          has_port = true;
        } else if (key == "step" && ParseNumber(value, &n) && n > 0 && n < 0x1000) {
          board.step = static_cast<u16>(n);
        } else if (key == "reported" && (value == "yes" || value == "no")) {
          board.reported = value == "yes";
        } else {
          return fail("bad board option '" + w[i] + "'");
        }
      }
      if (!has_port) return fail("a board needs port=<base>");
      for (const BoardLayout& b : layout->boards) {
        if (b.index == board.index) return fail("board " + w[1] + " given twice");
      }
      layout->boards.push_back(board);
    } else if (w[0] == "instrument") {
      long address = 0;
      if (w.size() < 3 || !ParseNumber(w[2], &address) || address < 0 ||
          (address < 100 && address > 30) || (address >= 100 && (address / 100 > 30 || address % 100 > 30))) {
        return fail("expected: instrument <kind> <address 0-30, or primary*100+secondary> [key=value ...]");
      }
      InstrumentLayout instrument;
      instrument.kind = w[1];
      instrument.address = static_cast<int>(address);
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::string key, value;
        if (!SplitOption(w[i], &key, &value)) return fail("expected key=value, got '" + w[i] + "'");
        instrument.options[key] = value;
      }
      layout->instruments.push_back(instrument);
    } else {
      return fail("unknown item '" + w[0] + "' (known: board, instrument)");
    }
  }
  return true;
}

BenchLayout DefaultBench() {
  BenchLayout layout;
  layout.boards.push_back(BoardLayout{0, "plain", 0x2B8, 1, true});
  layout.instruments.push_back(InstrumentLayout{"meter", 5, {}});
  layout.instruments.push_back(InstrumentLayout{"block", 7, {}});
  layout.instruments.push_back(InstrumentLayout{"silent", 9, {}});
  return layout;
}

Bench::Bench(const BenchLayout& layout, Clock* clock) : bus_(clock) {
  for (const BoardLayout& b : layout.boards) {
    Board board;
    board.layout = b;
    board.chip = std::make_unique<Chip7210>(&bus_, "board " + std::to_string(b.index));
    boards_.push_back(std::move(board));
  }
  for (const InstrumentLayout& i : layout.instruments) {
    const int primary = i.address < 100 ? i.address : i.address / 100;
    const int secondary = i.address < 100 ? -1 : i.address % 100;
    std::string why;
    std::unique_ptr<DeviceParty> device = MakeInstrument(i.kind, &bus_, primary, secondary, i.options, &why);
    if (!device) {
      error_ = "instrument at " + std::to_string(i.address) + ": " + why;
      instruments_.clear();
      return;
    }
    instruments_.push_back(std::move(device));
  }
}

Bench::~Bench() {
  instruments_.clear();
  boards_.clear();
}

Chip7210* Bench::chip(int board) {
  Board* b = BoardAt(board);
  return b != nullptr ? b->chip.get() : nullptr;
}

DeviceParty* Bench::instrument(int address) {
  const int primary = address < 100 ? address : address / 100;
  const int secondary = address < 100 ? -1 : address % 100;
  for (auto& d : instruments_) {
    if (d->primary() == primary && d->secondary() == secondary) return d.get();
  }
  return nullptr;
}

Bench::Board* Bench::BoardAt(int index) {
  for (Board& b : boards_) {
    if (b.layout.index == index) return &b;
  }
  return nullptr;
}

Bench::Board* Bench::Decode(u16 port, u8* reg) {
  for (Board& b : boards_) {
    for (u8 r = 0; r < 8; ++r) {
      if (static_cast<u16>(b.layout.base + r * b.layout.step) == port) {
        *reg = r;
        return &b;
      }
    }
  }
  return nullptr;
}

u16 Bench::DriverBase(u32 index) {
  Board* b = BoardAt(static_cast<int>(index));
  return b != nullptr ? b->layout.base : 0;
}

u8 Bench::In8(u16 port) {
  u8 reg = 0;
  Board* b = Decode(port, &reg);
  return b != nullptr ? b->chip->Read(reg) : 0xFF;
}

void Bench::Out8(u16 port, u8 value) {
  u8 reg = 0;
  if (Board* b = Decode(port, &reg)) b->chip->Write(reg, value);
}

bool Bench::Request(u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
  *returned = 0;
  if (in_size < 12) return false;
  PortRecord record{};
  std::memcpy(&record, in, sizeof record);
  const u16 port = static_cast<u16>(DriverBase(record.board) + static_cast<u32>(record.offset));
  auto answer = [&](const void* data, u32 size) {
    if (out_size < size) return false;
    std::memcpy(out, data, size);
    *returned = size;
    return true;
  };
  switch (code) {
    case kCodePortIn8: {
      const u8 v = In8(port);
      return answer(&v, 1);
    }
    case kCodePortIn16: {
      // An eight-bit board: the bus splits a word access into two byte cycles.
      const u8 lo = In8(port);
      const u8 hi = In8(static_cast<u16>(port + 1));
      const u16 v = static_cast<u16>(lo | hi << 8);
      return answer(&v, 2);
    }
    case kCodePortOut8:
      Out8(port, static_cast<u8>(record.value));
      return true;
    case kCodePortOut16:
      Out8(port, static_cast<u8>(record.value));
      Out8(static_cast<u16>(port + 1), static_cast<u8>(record.value >> 8));
      return true;
    case kCodeBoardBase:
    case kCodeBoardId: {
      BoardQueryRecord query{};
      std::memcpy(&query, in, sizeof query);
      Board* b = BoardAt(static_cast<int>(query.board));
      const bool listed = b != nullptr && b->layout.reported;
      if (code == kCodeBoardBase) {
        query.answer = listed ? b->layout.base : 0;
      } else {
        query.answer = listed ? static_cast<u16>(b->layout.index) : kNoDriverBoard;
      }
      return answer(&query, sizeof query);
    }
    case kCodeController: {
      ControllerRecord controller{};
      std::memcpy(&controller, in, sizeof controller);
      Board* b = BoardAt(static_cast<int>(controller.board));
      if (b == nullptr) return false;
      b->chip->SetSystemController(controller.system_controller != 0);
      return true;
    }
    case kCodeReadByte: {
      // One status poll and, when a byte is there, the data read.
      Board* b = BoardAt(static_cast<int>(record.board));
      if (b == nullptr) return false;
      const u8 status = b->chip->Read(1);
      const u8 data = (status & (chip::kDi | chip::kEnd)) ? b->chip->Read(0) : 0;
      const u32 flags = (record.value & 0xFFFF) | status;
      const u32 word = flags | static_cast<u32>(status) << 16 | static_cast<u32>(data) << 24;
      const u32 reply[3] = {record.board, 0, word};
      return answer(reply, sizeof reply);
    }
    default:
      return false;  // block transfers need a FIFO board
  }
}

std::string Bench::Report() const {
  std::string text;
  for (const Board& b : boards_) text += b.chip->Report();
  for (const auto& d : instruments_) {
    if (auto* i = dynamic_cast<const Ieee4882Device*>(d.get())) {
      text += i->Report();
    } else {
      text += d->Name() + "\n";
    }
  }
  return text;
}

}  // namespace gpbus::sim
