#include "board/extended_board.h"

#include <cstdio>

namespace gpbus::sim {
namespace {

constexpr u16 kFifoData = 0x1000;
constexpr u16 kFifoParam = 0x1004;
constexpr u16 kFifoCommand = 0x1006;
constexpr u16 kControl = 0x2000;
constexpr u16 kChunkCount = 0x2002;
constexpr u16 kTransferStatus = 0x2004;
constexpr u16 kLineStatus = 0x2006;
constexpr u16 kStrobes = 0x3000;
constexpr u16 kStrobeCount = 8;

constexpr u16 kFifoReset = 0x0007;
constexpr u16 kFifoNormal = 0x0701;
constexpr u16 kFifoFull = 0x1000;
constexpr u16 kFifoEmpty = 0x0010;

constexpr u16 kBlockId = 0x0040;   // bits 7-6 of the line status: 01
constexpr u16 kListener = 0x0002;  // a listener answers its address

constexpr u16 kSourceDelayBits = 0x4C00;
constexpr u16 kSourceDelayOn = 0x0200;

bool WordRegister(u16 o) {
  return o == kFifoData || o == kFifoParam || o == kFifoCommand || o == kControl || o == kChunkCount ||
         o == kTransferStatus || o == kLineStatus;
}

}  // namespace

ExtendedBoard::ExtendedBoard(const BoardLayout& layout, Bus* cable)
    : BoardModel(layout), cable_(cable), chip_(cable, "board " + std::to_string(layout.index)) {}

bool ExtendedBoard::Offset(u16 port, u16* offset) const {
  const u16 o = static_cast<u16>(port - layout().base);
  const bool mine = o < chip::kRegisterCount || WordRegister(o) || o == kLineStatus + 1 ||
                    (o >= kStrobes && o < kStrobes + kStrobeCount);
  if (mine) *offset = o;
  return mine;
}

u16 ExtendedBoard::LineStatus() {
  cable_->Service();
  return static_cast<u16>(kBlockId | (cable_->AnyListener(&chip_) ? kListener : 0));
}

u16 ExtendedBoard::FifoStatus() const {
  return static_cast<u16>((fifo_words_ >= layout().depth ? kFifoFull : 0) | (fifo_words_ == 0 ? kFifoEmpty : 0));
}

bool ExtendedBoard::In8(u16 port, u8* value) {
  u16 o = 0;
  if (!Offset(port, &o)) return false;
  if (o < chip::kRegisterCount) {
    *value = chip_.Read(static_cast<u8>(o));
  } else if (o == kLineStatus || o == kLineStatus + 1) {
    const u16 lines = LineStatus();
    *value = static_cast<u8>(o == kLineStatus ? lines : lines >> 8);
  } else {
    unhandled_.Record("byte read at " + HexText(o, 4) + ": unmodelled");
    *value = 0;
  }
  return true;
}

bool ExtendedBoard::Out8(u16 port, u8 value) {
  u16 o = 0;
  if (!Offset(port, &o)) return false;
  if (o < chip::kRegisterCount) {
    chip_.Write(static_cast<u8>(o), value);
  } else if (o == kStrobes || o == kStrobes + kStrobeCount - 1) {
    // Resets of the transfer engine: nothing runs yet.
  } else {
    unhandled_.Record("byte write of " + HexText(value, 2) + " at " + HexText(o, 4) + ": unmodelled");
  }
  return true;
}

bool ExtendedBoard::In16(u16 port, u16* value) {
  u16 o = 0;
  if (!Offset(port, &o) || !WordRegister(o)) return false;
  if (o == kLineStatus) {
    *value = LineStatus();
  } else if (o == kFifoCommand) {
    *value = FifoStatus();
  } else {
    unhandled_.Record("word read at " + HexText(o, 4) + ": unmodelled");
    *value = 0;
  }
  return true;
}

bool ExtendedBoard::Out16(u16 port, u16 value) {
  u16 o = 0;
  if (!Offset(port, &o) || !WordRegister(o)) return false;
  if (o == kControl) {
    control_ = value;
  } else if (o == kFifoData) {
    if (fifo_words_ < layout().depth) ++fifo_words_;
  } else if (o == kFifoCommand && value == kFifoReset) {
    fifo_words_ = 0;
  } else if (o == kFifoCommand && value == kFifoNormal) {
    // The status register shows the FIFO's state, as it does.
  } else {
    unhandled_.Record("word write of " + HexText(value, 4) + " at " + HexText(o, 4) + ": unmodelled");
  }
  return true;
}

std::string ExtendedBoard::Report() const {
  char text[160];
  std::snprintf(text, sizeof text,
                "board %d: extension block, FIFO %u of %u words, control word %04X (source delay %04X, %s)\n",
                layout().index, fifo_words_, layout().depth, control_, control_ & kSourceDelayBits,
                (control_ & kSourceDelayOn) ? "on" : "off");
  return chip_.Report() + text;
}

std::vector<std::string> ExtendedBoard::Unhandled() const {
  std::vector<std::string> lines = chip_.unhandled();
  lines.insert(lines.end(), unhandled_.lines().begin(), unhandled_.lines().end());
  return lines;
}

}  // namespace gpbus::sim
