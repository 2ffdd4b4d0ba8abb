#include "board/fifo_board.h"

namespace gpbus::sim {
namespace {

constexpr u16 kSpan = 0x20;            // offsets 0x00 to 0x1F
constexpr u16 kAuxmr = 0x05;
constexpr u16 kAddress = 0x06;
constexpr u16 kAuxmr2 = 0x0A;
constexpr u16 kLineStatus = 0x1F;
constexpr u8 kLineListener = 0x20;     // a listener answers its address

constexpr u8 kPageOut = 0x52;
constexpr u8 kPageIn = 0x53;
constexpr u8 kVariantTarget = 0x40;    // the auxiliary target of the variant's commands
constexpr u8 kTargetMask = 0xE0;

}  // namespace

FifoBoard::FifoBoard(const BoardLayout& layout, Bus* cable)
    : BoardModel(layout), cable_(cable), chip_(cable, "board " + std::to_string(layout.index)) {}

bool FifoBoard::Decode(u16 port, u16* offset) const {
  const u16 o = static_cast<u16>(port - layout().base);
  if (o >= kSpan) return false;
  *offset = o;
  return true;
}

bool FifoBoard::VariantCommand(u8 value) {
  if ((value & kTargetMask) != kVariantTarget) return false;
  if (value == kPageIn) {
    paged_in_ = true;
  } else if (value == kPageOut) {
    paged_in_ = false;
  } else {
    unhandled_.Record("aux " + HexText(value, 2) + " (a block-transfer command: unmodelled)");
  }
  return true;
}

bool FifoBoard::In8(u16 port, u8* value) {
  u16 o = 0;
  if (!Decode(port, &o)) return false;
  if (paged_in_ && o == kAddress) {
    *value = chip_.Read(chip::kSpsr);
  } else if (paged_in_ && o == kLineStatus) {
    cable_->Service();
    *value = cable_->AnyListener(&chip_) ? kLineListener : 0;
  } else if (o < chip::kRegisterCount) {
    *value = chip_.Read(static_cast<u8>(o));
  } else {
    unhandled_.Record("read of offset " + HexText(o, 2) + (paged_in_ ? "" : " (block registers paged out)") +
                      ": unmodelled");
    *value = 0;
  }
  return true;
}

bool FifoBoard::Out8(u16 port, u8 value) {
  u16 o = 0;
  if (!Decode(port, &o)) return false;
  if ((o == kAuxmr || o == kAuxmr2) && VariantCommand(value)) return true;
  if (o == kAuxmr2) {
    chip_.Write(chip::kAuxmr, value);  // a second auxiliary mode register
  } else if (o < chip::kRegisterCount) {
    chip_.Write(static_cast<u8>(o), value);
  } else {
    unhandled_.Record("write of " + HexText(value, 2) + " to offset " + HexText(o, 2) + ": unmodelled");
  }
  return true;
}

std::string FifoBoard::Report() const {
  return chip_.Report() + "board " + std::to_string(layout().index) + ": FIFO chip, block registers " +
         (paged_in_ ? "paged in" : "paged out") + "\n";
}

std::vector<std::string> FifoBoard::Unhandled() const {
  std::vector<std::string> lines = chip_.unhandled();
  lines.insert(lines.end(), unhandled_.lines().begin(), unhandled_.lines().end());
  return lines;
}

}  // namespace gpbus::sim
