// The simulated port driver: the library's device-control requests served
// on a bench, one function per control code. A request it cannot serve (an
// unknown code, a record too short, a board not on the bench, a block
// transfer on a board without a FIFO) fails and is recorded in the bench's
// unhandled list.
//
// A register access names a board and an offset from that board's base:
// the driver adds the base the bench gives the board, as a driver that
// knows its boards would. A library that changes a board's base in its own
// record (setport) therefore reaches the same board, at offsets from the
// new base; a changed register spacing reaches other ports, where no
// register may answer (0xFF).
//
// The FIFO board's block requests: a block write puts at most 32 bytes of
// the record into the FIFO and lets the FIFO drain; a block read delivers
// at most 256 received bytes and at most the remaining count, and stops
// after the byte that came with END. Both answer remaining less the bytes
// moved, and done when the transfer is over (write: every byte out, or one
// found no listener; read: the count reached, or END, which carry keeps as
// 0x10: the driver reads END from the block status, which clears it
// there). A request waits at most about a millisecond of board time without
// progress, then answers what it moved. A board's injected fault may make
// the driver reject a request: it then fails and writes no answer.
#pragma once

#include "sim_types.h"

namespace gpbus::sim {

class Bench;

bool ServeDriverRequest(Bench& bench, u32 code, const void* in, u32 in_size, void* out, u32 out_size,
                        u32* returned);

}  // namespace gpbus::sim
