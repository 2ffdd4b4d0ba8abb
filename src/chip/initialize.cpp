// ieee488_initialize: brings the current board into a known state, as
// system controller (IFC pulsed), as a board that takes control without
// IFC, or as neither.
#include "chip/chip_registers.h"
#include "config/discovery.h"
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "frame/thread_slots.h"
#include "gpbuslib.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

using namespace chip;

constexpr u32 kIfcPulseMs = 2;  // IFC is held at least this long

struct PortWrite {
  u16 offset;
  u8 value;
};

// Brings a FIFO-equipped chip found in its power-up layout into the layout
// of the register map.
constexpr PortWrite kLayoutWrites[] = {
    {kFifoChipAuxOffset, kAuxReset},          {kFifoChipAuxOffset, kAuxPowerOn},
    {kFifoChipAuxOffset, kFifoChipNormalPage}, {kRegAuxMode, kFifoChipStatusPage},
    {kFifoChipConfigOffset, 0x08},             {kFifoChipConfigOffset, 0x10},
    {kFifoChipConfigOffset, 0x20},             {kFifoChipAuxOffset, kFifoChipNormalPage},
    {kRegAuxMode, kAuxReset},                  {kRegAuxMode, kAuxPowerOn},
    {kRegIntStatus2, 0x00},
};

void SendControllerRequest(u32 b, i32 level) {
  ControllerRecord request{b, 0, static_cast<u16>(level == 0 ? 1 : 0), 0};
  PortRequest(kCodeController, &request, sizeof request, nullptr, 0);
}

void CheckLayout(u16 base) {
  PortOut8(PortAt(base, kLayoutProbeOffset), 0x0A);
  const u8 r = PortIn8(PortAt(base, kLayoutProbeOffset));
  PortOut8(PortAt(base, kLayoutProbeOffset), kAddressSelect1 | 0x05);
  if (r != 0x0A || PortIn8(PortAt(base, kLayoutProbeOffset)) != (kAddressSelect1 | 0x05)) return;
  for (const PortWrite& w : kLayoutWrites) PortOut8(PortAt(base, w.offset), w.value);
}

void SetUpExtensionFifo(BoardState& board, u16 base, i32 level) {
  PortOut8(PortAt(base, kExtReset), 0x00);
  PortOut8(PortAt(base, kExtResetSecond), 0x00);
  const u16 control = level == 0 ? kExtControlController : kExtControlDevice;
  PortOut16(PortAt(base, kExtControl), control);
  board.ext_control = control;
  PortOut16(PortAt(base, kExtFifoControl), kExtFifoClear);
  PortOut16(PortAt(base, kExtFifoControl), kExtFifoFillMode);
  // Fill the FIFO until it reports full: its depth.
  u16 depth = 0;
  while (depth < kExtFifoMaxDepth) {
    if (PortIn16(PortAt(base, kExtFifoControl)) & kExtFifoFull) break;
    PortOut16(PortAt(base, kExtFifo), 0x0000);
    ++depth;
  }
  if (depth < 2) depth = 2;
  board.fifo_depth = depth;
  board.fifo_limit = static_cast<u16>(depth - 1);
  PortOut16(PortAt(base, kExtFifoControl), kExtFifoClear);
}

void BringUpChip(u32 b, i32 address, i32 level) {
  BoardState& board = g_boards[b];
  auto reg = [b](u16 n, u8 value) { RegisterOut8(b, n, value); };
  reg(kRegAuxMode, kAuxReset);
  reg(kRegAuxMode, kAuxPowerOn);
  reg(kRegAddressStatus, kAddressModePrimary);
  reg(kRegAuxMode, static_cast<u8>(kAuxClock + (board.clock & 0x1F)));
  reg(kRegAuxMode, kAuxRegA);
  board.eos_mode = 0;
  reg(kRegAuxMode, kAuxRegB | kAuxBFastTiming);
  reg(kRegAuxMode, kAuxRegE);
  reg(kRegAddress, 0x15);  // address 0 = 21 until the own address follows
  reg(kRegAddress, kAddressSelect1 | kAddressNoTalker | kAddressNoListener);
  reg(kRegIntStatus1, 0x00);
  reg(kRegIntStatus2, kImr2DmaInOut);
  reg(kRegSerialPoll, 0x00);
  const u8 own = board.force_addr != 0 ? static_cast<u8>(board.force_addr) : static_cast<u8>(address);
  reg(kRegAddress, own & 0x3F);
  if (level == 0) {
    reg(kRegAuxMode, kAuxSetIfc);
    BusyWaitMs(kIfcPulseMs);
    reg(kRegAuxMode, kAuxClearIfc);
  } else if (level == 1) {
    reg(kRegAuxMode, kAuxTakeControl);
  }
}

}  // namespace
}  // namespace gpbus

extern "C" void ieee488_initialize(int address, int level) {
  using namespace gpbus;
  EnsureOpen();
  const u32 b = CurrentBoard();
  BoardState& board = g_boards[b];
  if (board.foreign_board < 0 && !PortDriverOpen()) return;
  if (LockBoard(b) != 0) return;
  if (board.foreign_board >= 0) {
    ForeignInitialize(board.foreign_board, address, level);
  } else {
    const u16 base = board.port_base;
    if (board.driver_id != kNoDriverBoard) SendControllerRequest(b, level);
    const bool extension = ProbeExtension(base);
    board.ext_present = board.ext_enabled = extension ? 1 : 0;
    if (board.driver_id != kNoDriverBoard) CheckLayout(base);
    board.has_fifo = ProbeFifoChip(b) ? 1 : 0;
    if (board.ext_present) SetUpExtensionFifo(board, base, level);
    BringUpChip(b, address, level);
  }
  IEEE488_FLAGS[b] = 0;
  board.initialised = 1;
  UnlockBoard(b);
}
