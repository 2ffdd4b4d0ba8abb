// ieee488_boardselect: the calling thread's current board.
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"

extern "C" void ieee488_boardselect(int board) {
  using namespace gpbus;
  EnsureOpen();
  if (board < 0 || board >= static_cast<int>(kBoardCount)) return;
  const BoardState& state = g_boards[board];
  if (state.port_base == 0 && state.foreign_board < 0) return;  // no such board
  g_thread_slots.slots[CurrentSlot()].board.store(static_cast<u32>(board),
                                                  std::memory_order_relaxed);
}
