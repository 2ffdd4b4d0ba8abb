#include "chip/bring_up.h"

#include "chip/controller_registers.h"
#include "chip/extension_registers.h"
#include "chip/fifo_chip_registers.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

struct PortWrite {
  u16 offset;
  u8 value;
};

// Brings a FIFO-equipped chip found in its power-up layout into the layout
// of the register map.
constexpr PortWrite kLayoutWrites[] = {
    {fifo_chip::A_AUXMR2, chip::kAuxReset},
    {fifo_chip::A_AUXMR2, chip::kAuxPowerOn},
    {fifo_chip::A_AUXMR2, fifo_chip::kAuxPageOut},
    {fifo_chip::A_AUXMR, fifo_chip::kAuxPageIn},
    {fifo_chip::A_BLOCK_COMMAND, fifo_chip::kCommandStop},
    {fifo_chip::A_BLOCK_COMMAND, fifo_chip::kCommandResetFifo},
    {fifo_chip::A_BLOCK_COMMAND, fifo_chip::kCommandResetLayout},
    {fifo_chip::A_AUXMR2, fifo_chip::kAuxPageOut},
    {fifo_chip::A_AUXMR, chip::kAuxReset},
    {fifo_chip::A_AUXMR, chip::kAuxPowerOn},
    {fifo_chip::A_BLOCK_MASK, 0x00},
};

// What the layout check writes at offset 6: address 0, then address 1.
constexpr u8 kLayoutProbe0 = 0x0A;
constexpr u8 kLayoutProbe1 = chip::R_ADR_ARS_MASK | 0x05;  // 0x85

}  // namespace

void CheckLayout(u32 b) {
  using namespace fifo_chip;
  const u16 base = g_boards[b].port_base;
  PortOut8(b, PortAt(base, A_ADR), kLayoutProbe0);
  const u8 r = PortIn8(b, PortAt(base, A_ADR));
  PortOut8(b, PortAt(base, A_ADR), kLayoutProbe1);
  // The register-map layout shows address 0 again at offset 6.
  if (r != kLayoutProbe0 || PortIn8(b, PortAt(base, A_ADR)) != kLayoutProbe1) return;
  for (const PortWrite& w : kLayoutWrites) PortOut8(b, PortAt(base, w.offset), w.value);
}

void SetUpExtensionFifo(u32 b, i32 level) {
  using namespace ext;
  BoardState& board = g_boards[b];
  const u16 base = board.port_base;
  PortOut8(b, PortAt(base, A_STROBE0), 0x00);
  PortOut8(b, PortAt(base, A_STROBE7), 0x00);
  const u16 control = level == 0 ? kControlController : kControlDevice;
  PortOut16(b, PortAt(base, A_CONTROL), control);
  board.ext_control = control;
  PortOut16(b, PortAt(base, A_FIFO_COMMAND), kFifoReset);
  PortOut16(b, PortAt(base, A_FIFO_COMMAND), kFifoNormal);
  // Fill the FIFO until it reports full: its depth.
  u16 depth = 0;
  while (depth < kFifoMaxDepth) {
    if (PortIn16(b, PortAt(base, A_FIFO_STATUS)) & R_FIFO_STATUS_TX_FULL_MASK) break;
    PortOut16(b, PortAt(base, A_FIFO_DATA), 0x0000);
    ++depth;
  }
  if (depth < 2) depth = 2;
  board.fifo_depth = depth;
  board.fifo_limit = static_cast<u16>(depth - 1);
  PortOut16(b, PortAt(base, A_FIFO_COMMAND), kFifoReset);
}

void BringUpChip(u32 b, i32 address, i32 level) {
  using namespace chip;
  BoardState& board = g_boards[b];
  auto reg = [b](u16 n, u8 value) { ChipOut(b, n, value); };
  reg(A_AUXMR, kAuxReset);
  reg(A_AUXMR, kAuxPowerOn);
  reg(A_ADMR, kAdmrMode1);
  reg(A_AUXMR, static_cast<u8>(kAuxIcr | (board.clock & R_AUXMR_VALUE_MASK)));
  reg(A_AUXMR, kAuxRegA);  // end-of-string handling off, normal hand-shake
  board.eos_mode = 0;
  reg(A_AUXMR, kAuxRegB | R_AUXRB_TRI_MASK);
  reg(A_AUXMR, kAuxRegE);
  reg(A_ADR, 0x15);  // address 0 = 21 until the own address follows
  reg(A_ADR, R_ADR_ARS_MASK | R_ADR_DT_MASK | R_ADR_DL_MASK);  // address 1 disabled
  reg(A_IMR1, 0x00);
  reg(A_IMR2, R_IMR2_DMAI_MASK | R_IMR2_DMAO_MASK);
  reg(A_SPMR, 0x00);
  const u8 own = board.force_addr != 0 ? static_cast<u8>(board.force_addr) : static_cast<u8>(address);
  reg(A_ADR, own & kOwnAddressBits);
  if (level == 0) {
    reg(A_AUXMR, kAuxSetIfc);
    BusyWaitMs(kIfcPulseMs);
    reg(A_AUXMR, kAuxClearIfc);
  } else if (level == 1) {
    reg(A_AUXMR, kAuxTakeControlAsync);
  }
}

}  // namespace gpbus
