#include "board/plain_board.h"

namespace gpbus::sim {

PlainBoard::PlainBoard(const BoardLayout& layout, Bus* cable)
    : BoardModel(layout), chip_(cable, "board " + std::to_string(layout.index)) {}

bool PlainBoard::Decode(u16 port, u8* reg) const {
  for (u8 r = 0; r < chip::kRegisterCount; ++r) {
    if (static_cast<u16>(layout().base + r * layout().step) == port) {
      *reg = r;
      return true;
    }
  }
  return false;
}

bool PlainBoard::In8(u16 port, u8* value) {
  u8 reg = 0;
  if (!Decode(port, &reg)) return false;
  *value = chip_.Read(reg);
  return true;
}

bool PlainBoard::Out8(u16 port, u8 value) {
  u8 reg = 0;
  if (!Decode(port, &reg)) return false;
  chip_.Write(reg, value);
  return true;
}

}  // namespace gpbus::sim
