// Configuration and board discovery, and the chip probes. The ports are
// absolute; the requests go out on board b, the calling thread's current
// board (board 0 while the library opens).
#pragma once

#include "types.h"

namespace gpbus {

// Reads ZAN488.INI, asks the port driver which boards it knows, tests the
// ports the file names by register read-back, binds the foreign boards and
// falls back to a native board 0 at 0x2B8. Runs once per process. The
// read-back tests run under the tested board's lock, or are taken from a
// process that shares the board (frame/shared_board.h).
void DiscoverBoards(u32 b);

// True when board's chip is the FIFO-equipped variant; never touches the
// bus of a board the driver did not report or whose FIFO probe is off. The
// caller holds board's lock.
bool ProbeFifoChip(u32 b, u32 board);
// The same at open: under board's lock, or as a process sharing it found.
bool StartupProbeFifoChip(u32 b, u32 board);

// True when the board at base answers with the extension register block.
bool ProbeExtension(u32 b, u16 base);

}  // namespace gpbus
