// The controller chip's register map (the uPD7210 register set), the bits
// the library uses and the auxiliary-mode values it writes. Register n lies
// at port_base + n * io_step.
#pragma once

#include "types.h"

namespace gpbus::chip {

// Registers (read / write).
constexpr u16 kRegData = 0x0;           // data in / command or data out
constexpr u16 kRegIntStatus1 = 0x1;     // interrupt status 1 / interrupt mask 1
constexpr u16 kRegIntStatus2 = 0x2;     // interrupt status 2 / interrupt mask 2
constexpr u16 kRegSerialPoll = 0x3;     // serial poll status / serial poll mode
constexpr u16 kRegAddressStatus = 0x4;  // address status / address mode
constexpr u16 kRegAuxMode = 0x5;        // command pass-through / auxiliary mode
constexpr u16 kRegAddress = 0x6;        // address 0 / address
constexpr u16 kRegEos = 0x7;            // address 1 / end-of-string character

// Interrupt status 1.
constexpr u8 kIs1DataIn = 0x01;    // DI: a byte waits in the data-in register
constexpr u8 kIs1DataOut = 0x02;   // DO: the chip takes the next output byte
constexpr u8 kIs1Error = 0x04;     // ERR: a byte went out with no listener
constexpr u8 kIs1End = 0x10;       // END: the byte came with END
// Interrupt status 2.
constexpr u8 kIs2CommandOut = 0x08;     // CO: the chip takes the next command byte
constexpr u8 kIs2ServiceRequest = 0x40; // SRQI: service request seen
// Address status.
constexpr u8 kAdsTalker = 0x02;        // TA
constexpr u8 kAdsListener = 0x04;      // LA
constexpr u8 kAdsAtnReleased = 0x40;   // set while ATN is not asserted
constexpr u8 kAdsController = 0x80;    // CIC
// Address register writes.
constexpr u8 kAddressSelect1 = 0x80;     // the write sets address 1, not address 0
constexpr u8 kAddressNoTalker = 0x40;
constexpr u8 kAddressNoListener = 0x20;
constexpr u8 kAddressMask = 0x1F;
// Address mode.
constexpr u8 kAddressModePrimary = 0x31;
// Interrupt mask 2: the chip's DMA requests for input and output.
constexpr u8 kImr2DmaInOut = 0x30;

// Auxiliary mode: the top three bits select the target.
constexpr u8 kAuxTargetMask = 0xE0;
constexpr u8 kAuxImmediate = 0x00;
constexpr u8 kAuxClock = 0x20;          // internal counter: clock in MHz, low five bits
constexpr u8 kAuxParallelPoll = 0x60;
constexpr u8 kAuxRegA = 0x80;
constexpr u8 kAuxRegB = 0xA0;
constexpr u8 kAuxRegE = 0xC0;
// Auxiliary register A bits.
constexpr u8 kAuxAEos8Bit = 0x10;       // compare the end-of-string byte on eight bits
constexpr u8 kAuxAEosSendEnd = 0x08;    // send END with the end-of-string byte
constexpr u8 kAuxAEosEndInput = 0x04;   // end input on the end-of-string byte
constexpr u8 kAuxAEosBits = 0x1C;
constexpr u8 kAuxAHandshakeMask = 0x03; // 0 normal, 1 hold off every byte, 2 hold off on END, 3 continuous
// Auxiliary register B bits.
constexpr u8 kAuxBFastTiming = 0x04;

// Immediate auxiliary commands.
constexpr u8 kAuxPowerOn = 0x00;
constexpr u8 kAuxReset = 0x02;
constexpr u8 kAuxFinishHandshake = 0x03;
constexpr u8 kAuxSendEoi = 0x06;
constexpr u8 kAuxGoToStandby = 0x10;
constexpr u8 kAuxTakeControl = 0x11;
constexpr u8 kAuxListen = 0x13;
constexpr u8 kAuxClearIfc = 0x16;
constexpr u8 kAuxClearRen = 0x17;
constexpr u8 kAuxTakeControlOnEnd = 0x1A;
constexpr u8 kAuxLocalUnlisten = 0x1C;
constexpr u8 kAuxParallelPollExecute = 0x1D;
constexpr u8 kAuxSetIfc = 0x1E;
constexpr u8 kAuxSetRen = 0x1F;

// Serial poll mode.
constexpr u8 kSpmrRequestService = 0x40;

}  // namespace gpbus::chip

namespace gpbus::chip {

// The FIFO-equipped chip variant: its registers lie at fixed offsets from
// port_base, never scaled by io_step.
constexpr u16 kFifoChipAuxOffset = 0xA;      // a second auxiliary-mode register
constexpr u8 kFifoChipNormalPage = 0x52;     // registers as on the plain chip
constexpr u8 kFifoChipStatusPage = 0x53;     // offset 6 shows the serial-poll status

// The extension register block, at fixed offsets from port_base.
constexpr u16 kExtIdentity = 0x2006;         // reads 01xxxxxx on an extended board
constexpr u8 kExtIdentityMask = 0xC0;
constexpr u8 kExtIdentityValue = 0x40;

}  // namespace gpbus::chip

namespace gpbus::chip {

// The extension register block's registers used at initialisation.
constexpr u16 kExtReset = 0x3000;
constexpr u16 kExtResetSecond = 0x3007;
constexpr u16 kExtControl = 0x2000;
constexpr u16 kExtFifo = 0x1000;         // the 16-bit FIFO
constexpr u16 kExtFifoControl = 0x1006;  // FIFO control (write) and status (read)
constexpr u16 kExtFifoFull = 0x1000;     // FIFO status: full
constexpr u16 kExtFifoClear = 0x0007;
constexpr u16 kExtFifoFillMode = 0x0701;
constexpr u16 kExtControlController = 0x6D00;  // control word of a system controller
constexpr u16 kExtControlDevice = 0x7D00;
constexpr u16 kExtFifoMaxDepth = 1024;

// The FIFO-chip variant's layout check: offset 6 reading back what was
// written means the chip is not yet in the layout of the register map.
constexpr u16 kLayoutProbeOffset = 0x6;
constexpr u16 kFifoChipConfigOffset = 0x1C;

}  // namespace gpbus::chip
