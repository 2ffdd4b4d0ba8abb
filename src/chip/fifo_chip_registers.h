// The FIFO board's chip: a variant of the controller chip with a byte FIFO
// that the port driver fills and empties in blocks. Its registers lie at
// fixed offsets from port_base, never scaled by io_step, and every access
// is a byte. Offsets 0x00 to 0x07 are the controller chip's own registers
// at spacing 1 (controller_registers.h); the page-in command (kAuxPageIn at
// AUXMR) brings in the block-transfer registers, the page-out command at
// AUXMR2 puts the plain layout back.
#pragma once

#include "chip/register_fields.h"

namespace gpbus::fifo_chip {

REG8(DATA, 0x00)   // data in / out, one byte by programmed transfer
REG8(ISR1, 0x01)   // interrupt status 1, read to clear before the last received byte
REG8(SPMR, 0x03)   // serial poll mode / status (the probe's test pattern)
REG8(AUXMR, 0x05)  // auxiliary mode, as the controller chip's
REG8(ADR, 0x06)    // address; with the block registers paged in it shows the serial poll status
REG8(ADR1, 0x07)   // address 1
FIELD(ADR1, EOI, 7, 1)  // 0x80 the last byte received came with EOI

// The block transfer.
REG8(BLOCK_STATUS, 0x02)  // read: how the block ended
FIELD(BLOCK_STATUS, NO_LISTENER, 2, 1)  // 0x04 a byte went out with no listener
FIELD(BLOCK_STATUS, END, 4, 1)          // 0x10 END was seen
REG8(BLOCK_MASK, 0x02)     // write: 0 before a block
REG8(BLOCK_STATUS2, 0x04)  // read to clear before a block
REG8(BLOCK_MASK2, 0x04)    // write: 0 before a block
REG8(COUNT2, 0x09)         // the byte counter, bits 16 to 23
REG8(AUXMR2, 0x0A)         // a second auxiliary mode register
REG8(COUNT3, 0x0B)         // the byte counter, bits 24 to 31
REG8(BLOCK_MODE, 0x0D)
FIELD(BLOCK_MODE, FIFO, 0, 1)   // 0x01 the bytes go through the FIFO
FIELD(BLOCK_MODE, CLEAR, 5, 1)  // 0x20 clears the transfer after a failed block
REG8(BLOCK_CONFIG, 0x10)
FIELD(BLOCK_CONFIG, END_ON_LAST, 3, 1)  // 0x08 the last byte goes out with END
FIELD(BLOCK_CONFIG, RECEIVE, 5, 1)      // 0x20 the block comes in
REG8(COUNT0, 0x14)         // the byte counter, bits 0 to 7
REG8(COUNT1, 0x16)         // the byte counter, bits 8 to 15
REG8(LAST_AUX, 0x1A)       // write: the auxiliary command given with the last byte; read to clear
REG8(RX_STATUS, 0x1B)      // read twice, the second reading counts
FIELD(RX_STATUS, LAST_BYTE, 3, 1)  // 0x08 the last byte is already in DATA
REG8(BLOCK_COMMAND, 0x1C)
REG8(LINE_STATUS, 0x1F)
FIELD(LINE_STATUS, LISTENER, 5, 1)  // 0x20 a listener answers its address

// The counter is loaded with the two's complement of the byte count, least
// significant byte first, into these offsets.
constexpr u16 kCountBytes[4] = {A_COUNT0, A_COUNT1, A_COUNT2, A_COUNT3};

// BLOCK_CONFIG values.
constexpr u8 kConfigTransmit = 0x41;
constexpr u8 kConfigReceive = kConfigTransmit | R_BLOCK_CONFIG_RECEIVE_MASK;  // 0x61

static_assert(kConfigReceive == 0x61);

// BLOCK_COMMAND values.
constexpr u8 kCommandGo = 0x04;          // start the block
constexpr u8 kCommandStop = 0x08;        // stop the block
constexpr u8 kCommandResetFifo = 0x10;   // empty the FIFO
constexpr u8 kCommandResetLayout = 0x20; // written only when the chip is brought into its layout

// Auxiliary commands of the variant, written at AUXMR or AUXMR2.
constexpr u8 kAuxReceiveBlock = 0x51;  // the FIFO takes the bytes that follow
constexpr u8 kAuxPageOut = 0x52;       // the plain register layout
constexpr u8 kAuxPageIn = 0x53;        // the block-transfer registers
constexpr u8 kAuxEndSeen = 0x55;       // after a block that ended with END
constexpr u8 kAuxNoListener = 0x57;    // after a block that found no listener

}  // namespace gpbus::fifo_chip
