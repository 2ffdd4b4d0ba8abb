// ieee488_inp and ieee488_outp: one chip register of the current board.
#include "chip/chip_registers.h"
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "port/port_driver.h"

extern "C" uint32_t ieee488_inp(uint16_t reg) {
  using namespace gpbus;
  EnsureOpen();
  const u32 b = CurrentBoard();
  if (LockBoard(b) != 0) return 0;
  const BoardState& board = g_boards[b];
  u8 value = 0;
  if (board.foreign_board < 0) {
    value = RegisterIn8(b, reg);
  } else if (reg == chip::kRegAddressStatus) {
    value = ForeignAddressStatus(board.foreign_board);
  }
  UnlockBoard(b);
  return value;
}

extern "C" uint32_t ieee488_outp(uint16_t reg, int value) {
  using namespace gpbus;
  EnsureOpen();
  const u32 b = CurrentBoard();
  if (LockBoard(b) != 0) return 0;
  BoardState& board = g_boards[b];
  // Registers 5 and 7 cannot be read back; keep what the application wrote.
  if (reg == chip::kRegAuxMode && (value & chip::kAuxTargetMask) == chip::kAuxRegA) {
    board.eos_mode = static_cast<u8>(value & chip::kAuxAEosBits);
  }
  if (reg == chip::kRegEos) board.eos_register = static_cast<u8>(value & 0xFF);
  if (board.foreign_board < 0) {
    RegisterOut8(b, reg, static_cast<u8>(value & 0xFF));
  } else if (reg == chip::kRegSerialPoll) {
    ForeignRequestService(board.foreign_board, static_cast<i16>(value & 0xFFFF));
  }
  UnlockBoard(b);
  return 0;
}
