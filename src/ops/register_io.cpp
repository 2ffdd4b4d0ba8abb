// ieee488_inp and ieee488_outp: one chip register of the current board.
#include "chip/controller_registers.h"
#include "foreign/foreign_backend.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"

namespace gpbus {
namespace {

// Open and lock: no initialisation, and without a port driver a read gives 0.
constexpr FrameOptions kRegisterFrame = kFrameOpen;

u8 NativeInp(u32 b, u16 reg) { return ChipIn(b, reg); }

// Only the address status has a foreign counterpart.
u8 ForeignInp(u32 b, u16 reg) {
  return reg == chip::A_ADSR ? ForeignAddressStatus(g_boards[b].foreign_board) : 0;
}

void NativeOutp(u32 b, u16 reg, int value) { ChipOut(b, reg, static_cast<u8>(value & 0xFF)); }

// Only the serial poll byte has a foreign counterpart.
void ForeignOutp(u32 b, u16 reg, int value) {
  if (reg == chip::A_SPMR) ForeignRequestService(g_boards[b].foreign_board, static_cast<i16>(value & 0xFFFF));
}

// Registers 5 and 7 cannot be read back: keep what the application wrote there.
void KeepShadows(u32 b, u16 reg, int value) {
  BoardState& board = g_boards[b];
  if (reg == chip::A_AUXMR && (value & chip::R_AUXMR_TARGET_MASK) == chip::kAuxRegA) {
    board.eos_mode = static_cast<u8>(value & chip::R_AUXRA_EOS_MASK);
  }
  if (reg == chip::A_EOSR) board.eos_register = static_cast<u8>(value & 0xFF);
}

}  // namespace
}  // namespace gpbus

extern "C" uint32_t ieee488_inp(uint16_t reg) {
  using namespace gpbus;
  const CallFrame<kRegisterFrame> frame(nullptr);
  if (frame.refused()) return 0;
  const u32 b = frame.board();
  return frame.foreign() ? ForeignInp(b, reg) : NativeInp(b, reg);
}

extern "C" uint32_t ieee488_outp(uint16_t reg, int value) {
  using namespace gpbus;
  const CallFrame<kRegisterFrame> frame(nullptr);
  if (frame.refused()) return 0;
  const u32 b = frame.board();
  KeepShadows(b, reg, value);
  if (frame.foreign()) {
    ForeignOutp(b, reg, value);
  } else {
    NativeOutp(b, reg, value);
  }
  return 0;
}
