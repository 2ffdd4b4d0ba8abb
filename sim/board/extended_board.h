// An extended board: the controller chip at offsets 0x0000 to 0x0007
// (spacing 1, whatever the bench's step) and the extension register block
// at fixed offsets, its word registers true 16-bit registers (a word access
// is one access, never two byte cycles):
//
//   0x1000  FIFO data     write: a word into the transmit FIFO (dropped when full)
//   0x1006  FIFO command  write: 0x0007 empties the FIFO, 0x0701 normal status
//           FIFO status   read: 0x1000 full, 0x0010 empty
//   0x2000  control word  write: kept and shown in the report (source-delay
//                         bits 0x4C00, source-delay enable 0x0200, 0x2000
//                         no EOI, 0x1000 not system controller)
//   0x2006  line status   read as a word or a byte: 0x0040 the block's id
//                         (bits 7-6 = 01), 0x0002 a listener answers its address
//   0x3000+k  strobes     byte writes; 0 and 7 reset the transfer engine
//
// The FIFO holds a power-of-two number of words, 2 to 1024 (depth=). The
// transfer engines, the receive side, the FIFO parameters, the chunk
// counter and the other strobes are recorded as unhandled.
#pragma once

#include "board/board_model.h"

namespace gpbus::sim {

class ExtendedBoard final : public BoardModel {
 public:
  ExtendedBoard(const BoardLayout& layout, Bus* cable);

  bool In8(u16 port, u8* value) override;
  bool Out8(u16 port, u8 value) override;
  bool In16(u16 port, u16* value) override;
  bool Out16(u16 port, u16 value) override;
  void SetSystemController(bool on) override { chip_.SetSystemController(on); }
  Chip7210* chip() override { return &chip_; }
  std::string Report() const override;
  std::vector<std::string> Unhandled() const override;
  std::vector<std::string> Unmapped() const override { return chip_.unmapped(); }

  u16 control() const { return control_; }
  u16 fifo_words() const { return fifo_words_; }

 private:
  u16 LineStatus();
  u16 FifoStatus() const;
  // The offset from the base, false for a port of no register of this board.
  bool Offset(u16 port, u16* offset) const;

  Bus* cable_;
  Chip7210 chip_;
  u16 control_ = 0;
  u16 fifo_words_ = 0;  // words held in the transmit FIFO
  AccessLog unhandled_;
};

}  // namespace gpbus::sim
