// The uPD7210 register map as its documentation gives it: eight read and
// eight write registers at one address each, their bits by name, and the
// auxiliary mode register's targets and immediate commands.
#pragma once

#include "sim_types.h"

namespace gpbus::sim::chip {

// Read registers.
enum ReadRegister : u8 {
  kDir = 0x0,   // data in
  kIsr1 = 0x1,  // interrupt status 1 (cleared by reading)
  kIsr2 = 0x2,  // interrupt status 2 (cleared by reading)
  kSpsr = 0x3,  // serial poll status
  kAdsr = 0x4,  // address status
  kCptr = 0x5,  // command pass-through
  kAdr0 = 0x6,  // address 0
  kAdr1 = 0x7,  // address 1
};

// Write registers.
enum WriteRegister : u8 {
  kCdor = 0x0,   // command or data out
  kImr1 = 0x1,   // interrupt mask 1
  kImr2 = 0x2,   // interrupt mask 2
  kSpmr = 0x3,   // serial poll mode
  kAdmr = 0x4,   // address mode
  kAuxmr = 0x5,  // auxiliary mode
  kAdr = 0x6,    // address 0 or 1
  kEosr = 0x7,   // end-of-string character
};

constexpr u8 kRegisterCount = 8;

// ISR1 / IMR1.
constexpr u8 kDi = 0x01;   // data in
constexpr u8 kDo = 0x02;   // data out: ready for the next byte
constexpr u8 kErr = 0x04;  // a byte sent with no listener
constexpr u8 kDec = 0x08;  // device clear
constexpr u8 kEnd = 0x10;  // the byte came with END (EOI, or the end-of-string byte)
constexpr u8 kDet = 0x20;  // device trigger
constexpr u8 kApt = 0x40;  // address pass-through
constexpr u8 kCpt = 0x80;  // command pass-through

// ISR2 / IMR2.
constexpr u8 kAdsc = 0x01;  // address status change
constexpr u8 kRemc = 0x02;  // remote change
constexpr u8 kLokc = 0x04;  // lockout change
constexpr u8 kCo = 0x08;    // command out: ready for the next command byte
constexpr u8 kRem = 0x10;   // remote
constexpr u8 kLok = 0x20;   // lockout
constexpr u8 kSrqi = 0x40;  // service request seen (a rising edge of SRQ)
constexpr u8 kInt = 0x80;   // interrupt line

// SPMR (write) and SPSR (read).
constexpr u8 kRsv = 0x40;   // SPMR: request service
constexpr u8 kPend = 0x40;  // SPSR: a request is pending, not yet polled
constexpr u8 kStatusBits = 0xBF;

// ADSR.
constexpr u8 kMjmn = 0x01;    // the last address matched was the minor one (address 1)
constexpr u8 kTa = 0x02;      // addressed as talker
constexpr u8 kLa = 0x04;      // addressed as listener
constexpr u8 kTpas = 0x08;    // talker primary address seen (extended addressing)
constexpr u8 kLpas = 0x10;    // listener primary address seen (extended addressing)
constexpr u8 kSpms = 0x20;    // serial poll mode
constexpr u8 kNotAtn = 0x40;  // set while ATN is not asserted
constexpr u8 kCic = 0x80;     // controller in charge

// ADMR.
constexpr u8 kAddressModeMask = 0x03;  // ADM1, ADM0
constexpr u8 kModeNone = 0x00;         // no addressing (talk only, listen only)
constexpr u8 kModeDual = 0x01;         // major and minor primary address
constexpr u8 kModeExtendedSingle = 0x02;
constexpr u8 kModeExtendedDual = 0x03;
constexpr u8 kTrm0 = 0x10;  // transmit/receive pins
constexpr u8 kTrm1 = 0x20;
constexpr u8 kLon = 0x40;  // listen only
constexpr u8 kTon = 0x80;  // talk only

// ADR (write), ADR0 and ADR1 (read).
constexpr u8 kArs = 0x80;  // ADR: write address 1 (clear: address 0)
constexpr u8 kDt = 0x40;   // the talker is disabled for this address
constexpr u8 kDl = 0x20;   // the listener is disabled for this address
constexpr u8 kAddressBits = 0x1F;
constexpr u8 kEoi = 0x80;  // ADR1: the last byte received came with EOI

// AUXMR: the top three bits choose the target, the low five are its value.
constexpr u8 kTargetMask = 0xE0;
constexpr u8 kTargetBits = 0x1F;
constexpr u8 kTargetImmediate = 0x00;     // 000: immediate command
constexpr u8 kTargetClock = 0x20;         // 001: internal counter register
constexpr u8 kTargetNone2 = 0x40;         // 010: no register
constexpr u8 kTargetParallelPoll = 0x60;  // 011: parallel poll register
constexpr u8 kTargetA = 0x80;             // 100: auxiliary register A
constexpr u8 kTargetB = 0xA0;             // 101: auxiliary register B
constexpr u8 kTargetE = 0xC0;             // 110: auxiliary register E
constexpr u8 kTargetNone7 = 0xE0;         // 111: no register

// Commands of the FIFO-equipped variant of the chip, in the 010 target that
// the plain chip does not have: a plain chip ignores them (the FIFO probe of
// board bring-up writes one to every board).
constexpr u8 kVariantCommands[] = {0x51, 0x52, 0x53, 0x55, 0x57};

// Immediate auxiliary commands.
constexpr u8 kPowerOn = 0x00;            // pon
constexpr u8 kClearIst = 0x01;           // clear the parallel poll flag
constexpr u8 kChipReset = 0x02;          // crst
constexpr u8 kFinishHandshake = 0x03;    // rhdf: release the RFD hold-off
constexpr u8 kTrigger = 0x04;            // trig
constexpr u8 kReturnToLocal = 0x05;      // rtl, pulsed
constexpr u8 kSendEoi = 0x06;            // seoi: EOI with the next byte
constexpr u8 kNonValid = 0x07;           // nvld: secondary address not valid
constexpr u8 kSetIst = 0x09;             // set the parallel poll flag
constexpr u8 kReturnToLocalSet = 0x0D;   // rtl, held
constexpr u8 kValid = 0x0F;              // vld: secondary address valid
constexpr u8 kGoToStandby = 0x10;        // gts
constexpr u8 kTakeControlAsync = 0x11;   // tca
constexpr u8 kTakeControlSync = 0x12;    // tcs
constexpr u8 kListen = 0x13;             // ltn
constexpr u8 kDisableSystemControl = 0x14;  // dsc
constexpr u8 kClearIfc = 0x16;           // cifc
constexpr u8 kClearRen = 0x17;           // cren
constexpr u8 kTakeControlOnEnd = 0x1A;   // tcse
constexpr u8 kListenContinuous = 0x1B;   // ltnc
constexpr u8 kLocalUnlisten = 0x1C;      // lun
constexpr u8 kExecuteParallelPoll = 0x1D;  // epp
constexpr u8 kSetIfc = 0x1E;             // sifc
constexpr u8 kSetRen = 0x1F;             // sren

// Auxiliary register A.
constexpr u8 kABin = 0x10;   // compare all eight bits of the end-of-string byte
constexpr u8 kAXeos = 0x08;  // as talker, send END with the end-of-string byte
constexpr u8 kAReos = 0x04;  // as listener, the end-of-string byte sets END
constexpr u8 kAHandshakeMask = 0x03;  // HLDE, HLDA
constexpr u8 kHandshakeNormal = 0x00;
constexpr u8 kHandshakeHoldEvery = 0x01;  // hold off after every byte
constexpr u8 kHandshakeHoldOnEnd = 0x02;  // hold off after END
constexpr u8 kHandshakeContinuous = 0x03;

// Auxiliary register B.
constexpr u8 kBCpte = 0x01;   // command pass-through enabled
constexpr u8 kBSpeoi = 0x02;  // the serial poll status byte goes with EOI
constexpr u8 kBTri = 0x04;    // high-speed source timing
constexpr u8 kBInv = 0x08;    // the interrupt line inverted
constexpr u8 kBIss = 0x10;    // the parallel poll's ist is the service request state

// Auxiliary register E.
constexpr u8 kEDhdt = 0x01;  // DAC hold-off on device trigger
constexpr u8 kEDhdc = 0x02;  // DAC hold-off on device clear

// Parallel poll register.
constexpr u8 kPpUnconfigured = 0x10;
constexpr u8 kPpSense = 0x08;
constexpr u8 kPpLineMask = 0x07;  // the data line less one

}  // namespace gpbus::sim::chip
