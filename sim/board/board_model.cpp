#include "board/board_model.h"

#include "board/extended_board.h"
#include "board/fifo_board.h"
#include "board/plain_board.h"

namespace gpbus::sim {

std::unique_ptr<BoardModel> MakeBoard(const BoardLayout& layout, Bus* cable) {
  if (layout.kind == "plain") return std::make_unique<PlainBoard>(layout, cable);
  if (layout.kind == "fifo") return std::make_unique<FifoBoard>(layout, cable);
  if (layout.kind == "extended") return std::make_unique<ExtendedBoard>(layout, cable);
  return nullptr;
}

}  // namespace gpbus::sim
