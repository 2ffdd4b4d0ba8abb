#include "board/board_model.h"

#include "board/extended_board.h"
#include "board/fifo_board.h"
#include "board/plain_board.h"

namespace gpbus::sim {
namespace {

using Maker = std::unique_ptr<BoardModel> (*)(const BoardLayout&, Bus*);

template <typename Model>
std::unique_ptr<BoardModel> Make(const BoardLayout& layout, Bus* cable) {
  return std::make_unique<Model>(layout, cable);
}

// One line a kind.
struct Kind {
  const char* name;
  Maker make;
};
constexpr Kind kKinds[] = {
    {"plain", &Make<PlainBoard>},
    {"fifo", &Make<FifoBoard>},
    {"extended", &Make<ExtendedBoard>},
};

}  // namespace

std::unique_ptr<BoardModel> MakeBoard(const BoardLayout& layout, Bus* cable) {
  for (const Kind& k : kKinds) {
    if (layout.kind == k.name) return k.make(layout, cable);
  }
  return nullptr;
}

bool KnownBoardKind(const std::string& kind) {
  for (const Kind& k : kKinds) {
    if (kind == k.name) return true;
  }
  return false;
}

std::string KnownBoardKinds() {
  std::string names;
  for (const Kind& k : kKinds) names += (names.empty() ? "" : ", ") + std::string(k.name);
  return names;
}

}  // namespace gpbus::sim
