// A plain board: the controller chip alone, register n at base + n * step.
#pragma once

#include "board/board_model.h"

namespace gpbus::sim {

class PlainBoard final : public BoardModel {
 public:
  PlainBoard(const BoardLayout& layout, Bus* cable);

  bool In8(u16 port, u8* value) override;
  bool Out8(u16 port, u8 value) override;
  bool Covers(u16 port) const override {
    u8 reg = 0;
    return Decode(port, &reg);
  }
  void SetSystemController(bool on) override { chip_.SetSystemController(on); }
  Chip7210* chip() override { return &chip_; }
  std::string Report() const override { return chip_.Report(); }
  std::vector<std::string> Unhandled() const override { return chip_.unhandled(); }
  std::vector<std::string> Unmapped() const override { return chip_.unmapped(); }

 private:
  // The chip register at port, false when port is none of them.
  bool Decode(u16 port, u8* reg) const;

  Chip7210 chip_;
};

}  // namespace gpbus::sim
