// What the board settings leave for the operations that use them.
#pragma once

#include "frame/board_state.h"
#include "types.h"

namespace gpbus {

// The extension block's control word with board's source-delay setting
// merged in: the kept bits of ext_control, sd_bits, the no-EOI bit, and
// the source-delay enable when sd_enabled. ieee488_enable_488sd writes it;
// the block transmit forms its control word the same way.
u16 SourceDelayControl(const BoardState& board);

}  // namespace gpbus
