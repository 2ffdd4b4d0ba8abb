// The foreign back ends of the message exchange: send, receive and enter,
// the polls and the service-request tests, each called with the board's
// lock held by its operation's frame. Those with a status map the foreign
// library's status after the call (0, 2 or 8) and store it through
// status_out when that is given.
#pragma once

#include "types.h"

namespace gpbus {

// Sends data up to its first NUL or count bytes to address, then the
// output end-of-string with END on its last byte.
u32 ForeignSend(i16 board, i32 address, const char* data, u32 count, u32* status_out, u8 output_eos,
                u8 output_eos2);
// Reads as a listener into buffer (at most max_count bytes).
u32 ForeignReceive(i16 board, char* buffer, u32 max_count, u32* count_out, u32* status_out, u8 input_eos);
// Reads from the device at address, then untalks and unlistens the bus.
u32 ForeignEnter(i16 board, char* buffer, u32 max_count, u32* count_out, i32 address, u32* status_out,
                 u8 input_eos);
// The status byte of the device at address, stored through poll_byte when given.
u32 ForeignSerialPoll(i16 board, i32 address, u8* poll_byte, u32* status_out);
// The parallel-poll response, stored through response when given.
void ForeignParallelPoll(i16 board, u8* response);
// Nonzero while the foreign library sees SRQ asserted.
u8 ForeignTestSrq(i16 board);
// ieee488_srqevent on a foreign board: 1 while SRQ is asserted, else 0.
u8 ForeignSrqEvent(i16 board);

}  // namespace gpbus
