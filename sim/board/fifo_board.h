// A FIFO board: the FIFO-equipped variant of the controller chip. Its
// registers lie at fixed offsets from the base (the chip's own eight at
// spacing 1, whatever the bench's step). The page-in command 0x53, at
// offset 0x05 or 0x0A, brings in the block-transfer registers; 0x52 puts the
// plain layout back. Paged in, offset 0x06 shows the serial-poll status (as
// the FIFO-chip probe expects) and offset 0x1F the line status, with 0x20
// set while a listener answers its address.
//
// Modelled so far: the layout the probes see and the listener line. The
// block-transfer registers, the variant's other commands (0x51, 0x55,
// 0x57) and the port driver's block requests are recorded as unhandled.
#pragma once

#include "board/board_model.h"

namespace gpbus::sim {

class FifoBoard final : public BoardModel {
 public:
  FifoBoard(const BoardLayout& layout, Bus* cable);

  bool In8(u16 port, u8* value) override;
  bool Out8(u16 port, u8 value) override;
  void SetSystemController(bool on) override { chip_.SetSystemController(on); }
  Chip7210* chip() override { return &chip_; }
  std::string Report() const override;
  std::vector<std::string> Unhandled() const override;
  std::vector<std::string> Unmapped() const override { return chip_.unmapped(); }

  bool paged_in() const { return paged_in_; }

 private:
  // The offset of port from the base, false when it is none of this board's.
  bool Decode(u16 port, u16* offset) const;
  // The variant's own auxiliary commands; false for the chip's.
  bool VariantCommand(u8 value);

  Bus* cable_;
  Chip7210 chip_;
  bool paged_in_ = false;
  AccessLog unhandled_;
};

}  // namespace gpbus::sim
