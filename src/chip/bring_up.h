// The steps of a native board's initialisation that program the hardware:
// the FIFO chip's layout check, the extension FIFO and the controller chip.
// Each writes board b's registers; the caller holds b's lock.
#pragma once

#include "types.h"

namespace gpbus {

// A FIFO-equipped chip that reads back what was written at offset 6 is in
// its power-up layout: brings it into the layout of the register map.
void CheckLayout(u32 b);

// Resets the extension block, sets the control word for level (0: system
// controller) and measures the FIFO's depth into fifo_depth and fifo_limit.
void SetUpExtensionFifo(u32 b, i32 level);

// Resets and programs the controller chip: clock, auxiliary registers, own
// address (force_addr wins), then IFC (level 0) or take control (level 1).
void BringUpChip(u32 b, i32 address, i32 level);

}  // namespace gpbus
