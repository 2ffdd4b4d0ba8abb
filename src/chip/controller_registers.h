// The controller chip: the uPD7210 register set, with the datasheet's names.
// Register n lies at port_base + n * io_step (in 16 bits); a read register
// and a write register share each number. The chip is polled: its interrupt
// masks stay 0 but for the DMA requests the bring-up enables.
#pragma once

#include "chip/register_fields.h"

namespace gpbus::chip {

// ---- read registers ----------------------------------------------------------

REG8(DIR, 0x0)  // data in

REG8(ISR1, 0x1)  // interrupt status 1; reading clears it
FIELD(ISR1, DI, 0, 1)   // 0x01 a byte waits in DIR
FIELD(ISR1, DO, 1, 1)   // 0x02 the chip takes the next data byte
FIELD(ISR1, ERR, 2, 1)  // 0x04 a byte went out with no listener
FIELD(ISR1, DEC, 3, 1)  // 0x08 device clear received
FIELD(ISR1, END, 4, 1)  // 0x10 the byte came with END (EOI, or the end-of-string byte)
FIELD(ISR1, DET, 5, 1)  // 0x20 device trigger received
FIELD(ISR1, APT, 6, 1)  // 0x40 address pass-through
FIELD(ISR1, CPT, 7, 1)  // 0x80 command pass-through

REG8(ISR2, 0x2)  // interrupt status 2; reading clears it
FIELD(ISR2, ADSC, 0, 1)  // 0x01 address status changed
FIELD(ISR2, REMC, 1, 1)  // 0x02 remote changed
FIELD(ISR2, LOKC, 2, 1)  // 0x04 lockout changed
FIELD(ISR2, CO, 3, 1)    // 0x08 the chip takes the next command byte
FIELD(ISR2, REM, 4, 1)   // 0x10 remote
FIELD(ISR2, LOK, 5, 1)   // 0x20 lockout
FIELD(ISR2, SRQI, 6, 1)  // 0x40 a service request was seen (a latch)
FIELD(ISR2, INT, 7, 1)   // 0x80 an unmasked bit is set

REG8(SPSR, 0x3)  // serial poll status
FIELD(SPSR, PEND, 6, 1)  // 0x40 the request is still pending

REG8(ADSR, 0x4)  // address status
FIELD(ADSR, MJMN, 0, 1)  // 0x01 the minor address (address 1) matched
FIELD(ADSR, TA, 1, 1)    // 0x02 addressed as talker
FIELD(ADSR, LA, 2, 1)    // 0x04 addressed as listener
FIELD(ADSR, TPAS, 3, 1)  // 0x08 talker primary address seen
FIELD(ADSR, LPAS, 4, 1)  // 0x10 listener primary address seen
FIELD(ADSR, SPMS, 5, 1)  // 0x20 serial poll mode
FIELD(ADSR, NATN, 6, 1)  // 0x40 set while ATN is NOT asserted
FIELD(ADSR, CIC, 7, 1)   // 0x80 controller in charge

REG8(CPTR, 0x5)  // command pass-through: the answer of a parallel poll

REG8(ADR0, 0x6)  // address 0: the own primary address
FIELD(ADR0, AD, 0, 5)  // 0x1F
FIELD(ADR0, DL, 5, 1)  // 0x20 listener disabled
FIELD(ADR0, DT, 6, 1)  // 0x40 talker disabled

REG8(ADR1, 0x7)  // address 1
FIELD(ADR1, AD, 0, 5)   // 0x1F
FIELD(ADR1, DL, 5, 1)   // 0x20
FIELD(ADR1, DT, 6, 1)   // 0x40
FIELD(ADR1, EOI, 7, 1)  // 0x80 the last byte received came with EOI

// ---- write registers ---------------------------------------------------------

REG8(CDOR, 0x0)  // command or data out: a command while ATN is asserted, else data

REG8(IMR1, 0x1)  // interrupt mask 1 (bits as ISR1)

REG8(IMR2, 0x2)  // interrupt mask 2 (bits as ISR2, and the DMA requests)
FIELD(IMR2, DMAI, 4, 1)  // 0x10 DMA requests for input
FIELD(IMR2, DMAO, 5, 1)  // 0x20 DMA requests for output

REG8(SPMR, 0x3)  // serial poll mode: the status byte
FIELD(SPMR, RSV, 6, 1)  // 0x40 request service (drive SRQ)

REG8(ADMR, 0x4)  // address mode
FIELD(ADMR, ADM, 0, 2)  // 0x03 addressing mode
FIELD(ADMR, TRM, 4, 2)  // 0x30 transmit/receive pins
FIELD(ADMR, LON, 6, 1)  // 0x40 listen only
FIELD(ADMR, TON, 7, 1)  // 0x80 talk only

REG8(AUXMR, 0x5)  // auxiliary mode: a command, or one of the auxiliary registers
FIELD(AUXMR, VALUE, 0, 5)   // 0x1F the command, or the register's bits
FIELD(AUXMR, TARGET, 5, 3)  // 0xE0 what the value is for (kAux* targets below)

REG8(ADR, 0x6)  // address: sets address 0 or address 1
FIELD(ADR, AD, 0, 5)   // 0x1F
FIELD(ADR, DL, 5, 1)   // 0x20 listener disabled for this address
FIELD(ADR, DT, 6, 1)   // 0x40 talker disabled for this address
FIELD(ADR, ARS, 7, 1)  // 0x80 the write sets address 1, not address 0

REG8(EOSR, 0x7)  // the end-of-string character

// ---- values ------------------------------------------------------------------

// Address mode 1 (ADM 1, both TRM pins set): the chip answers to address 0.
constexpr u8 kAdmrMode1 = 0x31;
// Of the own address given to ieee488_initialize the low six bits reach ADR.
constexpr u8 kOwnAddressBits = 0x3F;

// AUXMR targets (the TARGET field in place).
constexpr u8 kAuxCommand = 0x00;  // an immediate command, below
constexpr u8 kAuxIcr = 0x20;      // internal counter: the chip clock in MHz in VALUE
constexpr u8 kAuxPpr = 0x60;      // parallel poll register
constexpr u8 kAuxRegA = 0x80;     // auxiliary register A
constexpr u8 kAuxRegB = 0xA0;     // auxiliary register B
constexpr u8 kAuxRegE = 0xC0;     // auxiliary register E

// The auxiliary registers' bits, as written in VALUE (all are written at AUXMR).
REG8(AUXRA, A_AUXMR)
FIELD(AUXRA, HANDSHAKE, 0, 2)  // 0x03 hand-shake mode (kHandshake* below)
FIELD(AUXRA, REOS, 2, 1)       // 0x04 a received end-of-string byte sets END
FIELD(AUXRA, XEOS, 3, 1)       // 0x08 the end-of-string byte goes out with EOI
FIELD(AUXRA, BIN, 4, 1)        // 0x10 compare the end-of-string byte on eight bits
FIELD(AUXRA, EOS, 2, 3)        // 0x1C the three end-of-string bits together
constexpr u8 kHandshakeNormal = 0x0;
constexpr u8 kHandshakeHoldOffEach = 0x1;  // hold off after every byte
constexpr u8 kHandshakeHoldOffEnd = 0x2;   // hold off after END
constexpr u8 kHandshakeContinuous = 0x3;

REG8(AUXRB, A_AUXMR)
FIELD(AUXRB, CPT, 0, 1)    // 0x01 undefined commands pass through
FIELD(AUXRB, SPEOI, 1, 1)  // 0x02 END with the serial poll byte
FIELD(AUXRB, TRI, 2, 1)    // 0x04 high-speed source timing
FIELD(AUXRB, INV, 3, 1)    // 0x08 inverted interrupt line
FIELD(AUXRB, ISS, 4, 1)    // 0x10 the parallel-poll "ist" comes from the service request

REG8(PPR, A_AUXMR)
FIELD(PPR, LINE, 0, 3)  // 0x07 the data line (line n + 1)
FIELD(PPR, S, 3, 1)     // 0x08 sense
FIELD(PPR, U, 4, 1)     // 0x10 unconfigured

// Immediate commands (target kAuxCommand).
constexpr u8 kAuxPowerOn = 0x00;           // immediate execute power-on
constexpr u8 kAuxReset = 0x02;             // chip reset
constexpr u8 kAuxFinishHandshake = 0x03;   // release the RFD hold-off
constexpr u8 kAuxSendEoi = 0x06;           // send END with the next byte written
constexpr u8 kAuxGoToStandby = 0x10;       // release ATN
constexpr u8 kAuxTakeControlAsync = 0x11;  // take control asynchronously: ATN at once
constexpr u8 kAuxTakeControlSync = 0x12;   // take control synchronously
constexpr u8 kAuxListen = 0x13;            // become a listener
constexpr u8 kAuxClearIfc = 0x16;
constexpr u8 kAuxClearRen = 0x17;
constexpr u8 kAuxTakeControlOnEnd = 0x1A;  // take control synchronously on END
constexpr u8 kAuxLocalUnlisten = 0x1C;
constexpr u8 kAuxParallelPoll = 0x1D;      // execute a parallel poll
constexpr u8 kAuxSetIfc = 0x1E;
constexpr u8 kAuxSetRen = 0x1F;

// Between kAuxSetIfc and kAuxClearIfc: IEEE 488.1 asks at least 100 us of
// IFC, and a board writes the two back to back in a few.
constexpr u32 kIfcPulseMs = 2;

}  // namespace gpbus::chip
