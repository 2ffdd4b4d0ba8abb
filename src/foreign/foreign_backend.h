// The foreign back end: which boards are foreign, the foreign library's
// status as this library's status word, and the foreign branches of board
// initialisation and of the register operations.
#pragma once

#include "foreign/foreign_api.h"

namespace gpbus {

// Loads the foreign library (unless CONFIG FD is 0) and gives board numbers
// to the foreign boards it has; the port test of a board at the default port
// goes out on board b, the calling thread's.
void BindForeignBoards(u32 b);

// The status after a foreign call: 2 for an addressing error, 8 for any
// other error, 0x20 for END when end_flag asks for it, else 0; also stored
// through status when given.
u32 MapForeignStatus(u16 end_flag, u32* status = nullptr);

// A count for the foreign library's signed counts: one above its largest
// would reach it negative, so it is held at the largest.
constexpr i32 ForeignCount(u32 count) { return count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<i32>(count); }

// Opens foreign board and makes it controller as mode asks (2: neither);
// -1 when the board cannot be opened.
i32 ForeignInitialize(i16 board, i32 address, i32 mode);

// The foreign board's state in the layout of the chip's address status register.
u8 ForeignAddressStatus(i16 board);

// ieee488_outp's register 3 on a foreign board: the serial-poll byte.
void ForeignRequestService(i16 board, i16 status_byte);

// Releases ATN (ibgts) or takes control (ibcac) on foreign board: 0x40 when
// the foreign library reports an error, else 0; also stored through result_out.
u32 ForeignAtnControl(i16 board, bool take_control, u32* result_out);

}  // namespace gpbus
