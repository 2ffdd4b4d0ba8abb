#include "board/bench.h"

#include <cstring>

#include "board/port_driver.h"
#include "instruments/ieee4882_device.h"
#include "instruments/models.h"
#include "instruments/user_device.h"

namespace gpbus::sim {

Bench::Bench(const BenchLayout& layout, Clock* clock) : clock_(clock) {
  cables_[0] = std::make_unique<Bus>(clock);
  if (!CheckLayout(layout, &error_)) return;
  for (const BoardLayout& b : layout.boards) {
    if (b.cable < 0 && b.index != 0) cables_[b.index] = std::make_unique<Bus>(clock);
  }
  for (const BoardLayout& b : layout.boards) {
    std::unique_ptr<BoardModel> model = MakeBoard(b, cables_.at(CableOf(b)).get());
    if (!model) {
      error_ = "board " + std::to_string(b.index) + ": unknown kind '" + b.kind + "'";
      boards_.clear();
      return;
    }
    boards_.push_back(std::move(model));
  }
  for (const InstrumentLayout& i : layout.instruments) {
    const int primary = i.address < 100 ? i.address : i.address / 100;
    const int secondary = i.address < 100 ? -1 : i.address % 100;
    const BoardModel* owner = board(i.board);
    const int cable = owner != nullptr ? CableOf(owner->layout()) : i.board;
    std::string why;
    std::unique_ptr<DeviceParty> device =
        MakeInstrument(i.kind, cables_.at(cable).get(), primary, secondary, i.options, &why);
    if (!device) {
      error_ = "instrument at " + std::to_string(i.address) + ": " + why;
      instruments_.clear();
      return;
    }
    instruments_.push_back({cable, std::move(device)});
  }
  for (const DeviceLayout& d : layout.devices) {
    const int primary = d.address < 100 ? d.address : d.address / 100;
    const int secondary = d.address < 100 ? -1 : d.address % 100;
    const BoardModel* owner = board(d.board);
    const int cable = owner != nullptr ? CableOf(owner->layout()) : d.board;
    instruments_.push_back({cable, std::make_unique<UserDevice>(cables_.at(cable).get(), primary, secondary, d.description)});
  }
}

Bench::~Bench() {
  instruments_.clear();
  boards_.clear();
}

BoardModel* Bench::board(int index) {
  for (auto& b : boards_) {
    if (b->layout().index == index) return b.get();
  }
  return nullptr;
}

Bus* Bench::bus(int board_index) {
  const BoardModel* b = board(board_index);
  if (b == nullptr) return nullptr;
  return cables_.at(CableOf(b->layout())).get();
}

Chip7210* Bench::chip(int board_index) {
  BoardModel* b = board(board_index);
  return b != nullptr ? b->chip() : nullptr;
}

DeviceParty* Bench::instrument(int address, int board_index) {
  const int primary = address < 100 ? address : address / 100;
  const int secondary = address < 100 ? -1 : address % 100;
  const BoardModel* b = board(board_index);
  const int cable = b != nullptr ? CableOf(b->layout()) : board_index;
  for (auto& i : instruments_) {
    if (i.cable == cable && i.device->primary() == primary && i.device->secondary() == secondary) {
      return i.device.get();
    }
  }
  return nullptr;
}

u8 Bench::In8(u16 port) {
  for (auto& b : boards_) {
    u8 value = 0;
    if (b->In8(port, &value)) return value;
  }
  NoteUnmapped("in " + HexText(port, 4));
  return 0xFF;
}

void Bench::Out8(u16 port, u8 value) {
  for (auto& b : boards_) {
    if (b->Out8(port, value)) return;
  }
  NoteUnmapped("out " + HexText(port, 4));
}

u16 Bench::In16(u16 port) {
  for (auto& b : boards_) {
    u16 value = 0;
    if (b->In16(port, &value)) return value;
  }
  const u8 lo = In8(port);
  const u8 hi = In8(static_cast<u16>(port + 1));
  return static_cast<u16>(lo | hi << 8);
}

void Bench::Out16(u16 port, u16 value) {
  for (auto& b : boards_) {
    if (b->Out16(port, value)) return;
  }
  Out8(port, static_cast<u8>(value));
  Out8(static_cast<u16>(port + 1), static_cast<u8>(value >> 8));
}

bool Bench::Request(u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
  // Counted in the shard of the board the request names (the first word of
  // a board's record; shard 0 for a request without one).
  u32 board = 0;
  if (in_size >= sizeof board) std::memcpy(&board, in, sizeof board);
  requests_[board % kCountShards].value.fetch_add(1, std::memory_order_relaxed);
  return ServeDriverRequest(*this, code, in, in_size, out, out_size, returned);
}

u32 Bench::requests() const {
  u32 total = 0;
  for (const RequestCount& shard : requests_) total += shard.value.load(std::memory_order_relaxed);
  return total;
}

u32 Bench::CablesAt(u16 port) const {
  u32 cables = 0;
  for (const auto& b : boards_) {
    if (b->Covers(port)) cables |= CableBit(*b);
  }
  return cables;
}

Bench::CableGuard::CableGuard(const Bench& bench, u32 cables) : bench_(bench), cables_(cables) {
  for (int i = 0; i < kCables; ++i) {
    if (cables_ & 1u << i) bench_.cable_mutex_[i].mutex.lock();
  }
}

Bench::CableGuard::~CableGuard() {
  for (int i = kCables - 1; i >= 0; --i) {
    if (cables_ & 1u << i) bench_.cable_mutex_[i].mutex.unlock();
  }
}

void Bench::NoteUnhandled(const std::string& line) {
  std::lock_guard<std::mutex> guard(log_mutex_);
  unhandled_.Record(line);
}

void Bench::NoteUnmapped(const std::string& line) {
  std::lock_guard<std::mutex> guard(log_mutex_);
  unmapped_.Record(line);
}

namespace {

// The boards' lines, each led by its board, then the bench's own.
std::vector<std::string> Collect(const std::vector<std::unique_ptr<BoardModel>>& boards,
                                 std::vector<std::string> (BoardModel::*lines_of)() const, const AccessLog& own,
                                 std::mutex& own_mutex) {
  std::vector<std::string> lines;
  for (const auto& b : boards) {
    for (const std::string& line : ((*b).*lines_of)()) {
      lines.push_back("board " + std::to_string(b->layout().index) + ": " + line);
    }
  }
  std::lock_guard<std::mutex> guard(own_mutex);
  lines.insert(lines.end(), own.lines().begin(), own.lines().end());
  return lines;
}

}  // namespace

std::vector<std::string> Bench::UnhandledHeld() const {
  return Collect(boards_, &BoardModel::Unhandled, unhandled_, log_mutex_);
}

std::vector<std::string> Bench::UnmappedHeld() const {
  return Collect(boards_, &BoardModel::Unmapped, unmapped_, log_mutex_);
}

std::vector<std::string> Bench::unhandled() const {
  const CableGuard every(*this, kAllCables);
  return UnhandledHeld();
}

std::vector<std::string> Bench::unmapped() const {
  const CableGuard every(*this, kAllCables);
  return UnmappedHeld();
}

std::string Bench::TraceText() const {
  const CableGuard every(*this, kAllCables);
  return TraceTextHeld();
}

void Bench::ClearTrace() {
  const CableGuard every(*this, kAllCables);
  ClearTraceHeld();
}

void Bench::SetTraceLimit(std::size_t lines) {
  const CableGuard every(*this, kAllCables);
  for (auto& [index, cable] : cables_) cable->SetTraceLimit(lines);
}

std::string Bench::TakeTrace() {
  const CableGuard every(*this, kAllCables);
  std::string text = TraceTextHeld();
  ClearTraceHeld();
  return text;
}

std::string Bench::TraceTextHeld() const {
  if (cables_.size() == 1) return cables_.begin()->second->TraceText();
  std::string text;
  for (const auto& [index, cable] : cables_) {
    text += "# cable " + std::to_string(index) + "\n" + cable->TraceText();
  }
  return text;
}

std::string Bench::VcdText(int board_index, u64 from_ns) const {
  const CableGuard every(*this, kAllCables);
  for (const auto& b : boards_) {
    if (b->layout().index == board_index) return cables_.at(CableOf(b->layout()))->capture().VcdText(from_ns);
  }
  return cables_.at(0)->capture().VcdText(from_ns);
}

void Bench::ClearTraceHeld() {
  for (auto& [index, cable] : cables_) cable->ClearTrace();
}

std::string Bench::Report() const {
  const CableGuard every(*this, kAllCables);
  std::string text;
  for (const auto& b : boards_) text += b->Report();
  for (const auto& [index, cable] : cables_) {
    if (cables_.size() > 1) text += "on cable " + std::to_string(index) + ":\n";
    for (const auto& i : instruments_) {
      if (i.cable != index) continue;
      if (auto* device = dynamic_cast<const Ieee4882Device*>(i.device.get())) {
        text += device->Report();
      } else {
        text += i.device->Name() + "\n";
      }
    }
  }
  for (const std::string& line : UnhandledHeld()) text += "not modelled: " + line + "\n";
  const std::vector<std::string> unmapped_lines = UnmappedHeld();
  if (!unmapped_lines.empty()) {
    text += "no register answered:";
    for (const std::string& line : unmapped_lines) text += " " + line + ",";
    text.back() = '\n';
  }
  return text;
}

}  // namespace gpbus::sim
