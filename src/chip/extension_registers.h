// The extended board's extension register block: a 16-bit FIFO between the
// computer and the controller chip, a control word, a chunk counter, the
// transfer and line status, and eight strobes. Fixed offsets from
// port_base, never scaled by io_step; the word registers are read and
// written as 16-bit ports, the strobes as bytes. Offsets 0x0000 to 0x0007
// are the controller chip's own registers at spacing 1.
#pragma once

#include "chip/register_fields.h"

namespace gpbus::ext {

// The controller chip's registers inside the block, at spacing 1.
REG8(CHIP_DIR, 0x0000)   // data in
REG8(CHIP_ISR1, 0x0001)  // interrupt status 1 (bits as chip::ISR1)
REG8(CHIP_ADSR, 0x0004)  // address status (bits as chip::ADSR)
REG8(CHIP_AUXMR, 0x0005) // auxiliary mode

REG16(FIFO_DATA, 0x1000)   // write: a word to send; read: the next received word
REG16(FIFO_PARAM, 0x1004)  // write: the value of the parameter the last select chose
REG16(FIFO_COMMAND, 0x1006)  // write: kFifo* commands below
REG16(FIFO_STATUS, 0x1006)   // read
FIELD(FIFO_STATUS, ODD_BYTE, 0, 8)    // 0x00FF after kFifoOddByte: the odd received byte
FIELD(FIFO_STATUS, TX_EMPTY, 4, 1)    // 0x0010 the transmit FIFO is empty
FIELD(FIFO_STATUS, RX_FULL, 6, 1)     // 0x0040 the receive FIFO is full
FIELD(FIFO_STATUS, RX_LEVEL, 7, 1)    // 0x0080 the FIFO's free words are at most parameter 3
FIELD(FIFO_STATUS, RX_ODD, 8, 1)      // 0x0100 an odd received byte waits
FIELD(FIFO_STATUS, TX_FULL, 12, 1)    // 0x1000 the transmit FIFO is full
FIELD(FIFO_STATUS, TX_LEVEL, 13, 1)   // 0x2000 the FIFO's free words are at most parameter 1

REG16(CONTROL, 0x2000)  // the control word; ext_control keeps a copy
FIELD(CONTROL, SD_ENABLE, 9, 1)        // 0x0200 source-delay mode
FIELD(CONTROL, SD_DELAY, 10, 2)        // 0x0C00 source-delay bits
FIELD(CONTROL, NON_CONTROLLER, 12, 1)  // 0x1000 the board is not system controller
FIELD(CONTROL, NO_EOI, 13, 1)          // 0x2000 clear while the last byte goes out with EOI
FIELD(CONTROL, SD_RANGE, 14, 1)        // 0x4000 source-delay bit

REG16(CHUNK_COUNT, 0x2002)  // write: NOT of the receive chunk's length in bytes

REG16(XFER_STATUS, 0x2004)  // read: transfer status
FIELD(XFER_STATUS, RX_ONE_LESS, 0, 1)   // 0x0001 receive: one byte less than the level says
FIELD(XFER_STATUS, RX_ACTIVE, 1, 1)     // 0x0002 receive: bytes are coming in
FIELD(XFER_STATUS, RX_END, 3, 1)        // 0x0008 receive: END seen
FIELD(XFER_STATUS, RX_CHUNK, 4, 1)      // 0x0010 receive: the chunk is complete
FIELD(XFER_STATUS, TX_WAIT, 13, 1)      // 0x2000 transmit: keep polling
FIELD(XFER_STATUS, TX_ONE_LESS, 14, 1)  // 0x4000 transmit: one byte less is held
FIELD(XFER_STATUS, TX_HALT, 15, 1)      // 0x8000 transmit: the board stopped taking data

REG16(LINE_STATUS, 0x2006)  // read
FIELD(LINE_STATUS, LINES, 0, 2)     // 0x0003 both clear: the transfer is given up
FIELD(LINE_STATUS, LISTENER, 1, 1)  // 0x0002 a listener answers its address
FIELD(LINE_STATUS, ID, 6, 2)        // 0x00C0 read as a byte: kBlockId on an extended board

// Strobes: a byte write of 0 to 0x3000 + k acts.
REG8(STROBE0, 0x3000)
REG8(STROBE1, 0x3001)
REG8(STROBE2, 0x3002)
REG8(STROBE3, 0x3003)
REG8(STROBE4, 0x3004)
REG8(STROBE5, 0x3005)
REG8(STROBE6, 0x3006)
REG8(STROBE7, 0x3007)

constexpr u16 kBlockId = 0x1;  // the ID field of an extended board

// FIFO commands.
constexpr u16 kFifoStartReceive = 0x0001;   // a receive pass starts
constexpr u16 kFifoClearTransmit = 0x0002;  // the transmit side starts afresh
constexpr u16 kFifoReset = 0x0007;          // board initialisation
constexpr u16 kFifoSelect = 0x0100;         // + parameter number: the next FIFO_PARAM write sets it
constexpr u16 kFifoOddByte = 0x0700;        // FIFO_STATUS shows the odd received byte
constexpr u16 kFifoNormal = 0x0701;         // FIFO_STATUS as usual; ends the transmit set-up
constexpr u16 kFifoAskEmpty = 0x0800;       // single byte: asked before the empty bit is read

// FIFO parameters.
constexpr u16 kParamSingleByte = 0;   // 0 for a block, 1 before a single byte
constexpr u16 kParamTxLevel = 1;      // the transmit level threshold (fifo_depth / 2)
constexpr u16 kParamRxLevel = 3;      // the receive level threshold
constexpr u16 kParam4 = 4;            // set to kParam4Value
constexpr u16 kParam4Value = 0x0100;

// The control word after board initialisation, system controller or not.
constexpr u16 kControlController = 0x6D00;
constexpr u16 kControlDevice = kControlController | R_CONTROL_NON_CONTROLLER_MASK;  // 0x7D00
// The source-delay bits that sd_bits carries, and what forming the control
// word keeps of ext_control.
constexpr u16 kControlSdBits = R_CONTROL_SD_RANGE_MASK | R_CONTROL_SD_DELAY_MASK;  // 0x4C00
constexpr u16 kControlKept = static_cast<u16>(~(kControlSdBits | R_CONTROL_SD_ENABLE_MASK));  // 0xB1FF

// Transmit: a transfer status reading t is finished when (t & kTxBusyMask)
// is 0, or when (t & kTxDoneMask) is kTxDoneValue; in the single-byte phase
// two equal readings with (t & kTxByteMask) == kTxDoneValue mean the byte is out.
constexpr u16 kTxBusyMask = R_XFER_STATUS_TX_HALT_MASK | R_XFER_STATUS_TX_WAIT_MASK;  // 0xA000
constexpr u16 kTxDoneMask = 0xBB00;
constexpr u16 kTxByteMask = 0x3B00;
constexpr u16 kTxDoneValue = 0x2100;

static_assert(kControlDevice == 0x7D00 && kControlSdBits == 0x4C00 && kControlKept == 0xB1FF &&
              kTxBusyMask == 0xA000);

// Most words the FIFO can hold; its depth is measured at initialisation.
constexpr u16 kFifoMaxDepth = 1024;

}  // namespace gpbus::ext
