#include "chip7210/chip7210.h"

#include <cstdio>

#include "bus/multiline.h"

namespace gpbus::sim {
namespace {

// Auxiliary-mode targets (top three bits).
constexpr u8 kTargetMask = 0xE0;
constexpr u8 kTargetImmediate = 0x00;
constexpr u8 kTargetClock = 0x20;
constexpr u8 kTargetParallelPoll = 0x60;
constexpr u8 kTargetA = 0x80;
constexpr u8 kTargetB = 0xA0;
constexpr u8 kTargetE = 0xC0;

// Immediate auxiliary commands.
constexpr u8 kPowerOn = 0x00;
constexpr u8 kClearIst = 0x01;
constexpr u8 kChipReset = 0x02;
constexpr u8 kFinishHandshake = 0x03;
constexpr u8 kSendEoi = 0x06;
constexpr u8 kSetIst = 0x09;
constexpr u8 kGoToStandby = 0x10;
constexpr u8 kTakeControlAsync = 0x11;
constexpr u8 kTakeControlSync = 0x12;
constexpr u8 kListen = 0x13;
constexpr u8 kClearIfc = 0x16;
constexpr u8 kClearRen = 0x17;
constexpr u8 kTakeControlOnEnd = 0x1A;
constexpr u8 kListenContinuous = 0x1B;
constexpr u8 kLocalUnlisten = 0x1C;
constexpr u8 kParallelPoll = 0x1D;
constexpr u8 kSetIfc = 0x1E;
constexpr u8 kSetRen = 0x1F;

constexpr u8 kAddressSelect1 = 0x80;
constexpr u8 kNoTalker = 0x40;
constexpr u8 kNoListener = 0x20;

// Hand-shake modes of auxiliary register A.
constexpr u8 kNormal = 0;
constexpr u8 kHoldEvery = 1;
constexpr u8 kHoldOnEnd = 2;
constexpr u8 kContinuous = 3;

}  // namespace

Chip7210::Chip7210(Bus* bus, std::string name) : bus_(bus), name_(std::move(name)) { bus_->Attach(this); }

Chip7210::~Chip7210() { bus_->Detach(this); }

bool Chip7210::HasAddress(int primary, int secondary) const {
  return !reset_ && Addressable() && secondary < 0 && primary == own_address();
}

// ---- registers ----------------------------------------------------------------------

u8 Chip7210::Read(u8 reg) {
  bus_->Service();
  UpdateEvents();
  u8 value = 0;
  switch (reg & 7) {
    case 0:
      value = dir_;
      isr1_ &= static_cast<u8>(~chip::kDi);
      ReleaseHandshake();
      break;
    case 1:
      value = isr1_;
      isr1_ = 0;
      break;
    case 2:
      value = static_cast<u8>(isr2_ | (remote_ ? chip::kRem : 0));
      isr2_ = 0;
      break;
    case 3:
      value = static_cast<u8>((spmr_ & ~0x40) | (rsv_ ? 0x40 : 0));
      break;
    case 4:
      value = static_cast<u8>((ta_ ? chip::kTa : 0) | (la_ ? chip::kLa : 0) | (spms_ ? chip::kSpms : 0) |
                              (bus_->atn() ? 0 : chip::kAtnReleased) | (cic_ ? chip::kCic : 0));
      break;
    case 5:
      value = cptr_;
      break;
    case 6:
      value = adr0_;
      break;
    case 7:
      value = static_cast<u8>(adr1_ | (last_eoi_ ? 0x80 : 0));
      break;
  }
  bus_->Service();
  UpdateEvents();
  return value;
}

void Chip7210::Write(u8 reg, u8 value) {
  bus_->Service();
  UpdateEvents();
  switch (reg & 7) {
    case 0:
      cdor_ = value;
      cdor_full_ = true;
      isr1_ &= static_cast<u8>(~chip::kDo);
      isr2_ &= static_cast<u8>(~chip::kCo);
      prev_do_ = prev_co_ = false;  // the next "ready" is a new edge
      TrySend();
      break;
    case 1:
      imr1_ = value;
      break;
    case 2:
      imr2_ = value;
      break;
    case 3:
      spmr_ = value;
      rsv_ = (value & 0x40) != 0;
      break;
    case 4:
      admr_ = value;
      break;
    case 5:
      Auxiliary(value);
      break;
    case 6:
      if (value & kAddressSelect1) {
        adr1_ = value & 0x7F;
      } else {
        adr0_ = value & 0x7F;
      }
      break;
    case 7:
      eosr_ = value;
      break;
  }
  bus_->Service();
  UpdateEvents();
}

void Chip7210::Auxiliary(u8 value) {
  switch (value & kTargetMask) {
    case kTargetImmediate:
      Immediate(value);
      break;
    case kTargetClock:
      clock_mhz_ = value & 0x1F;
      break;
    case kTargetParallelPoll:
      ppr_ = value & 0x1F;
      break;
    case kTargetA:
      aux_a_ = value & 0x1F;
      if ((aux_a_ & chip::kAHandshake) == kContinuous) rfd_ = true;
      break;
    case kTargetB:
      aux_b_ = value & 0x1F;
      break;
    case kTargetE:
      aux_e_ = value & 0x1F;
      break;
    default:
      break;  // 010: no register on this chip
  }
}

void Chip7210::Immediate(u8 command) {
  switch (command) {
    case kPowerOn:
      reset_ = false;
      rfd_ = true;
      break;
    case kChipReset:
      Reset();
      break;
    case kFinishHandshake:
      rfd_ = true;
      break;
    case kSendEoi:
      send_eoi_ = true;
      break;
    case kClearIst:
      ist_ = false;
      break;
    case kSetIst:
      ist_ = true;
      break;
    case kGoToStandby:
      if (cic_ && atn_driven_) {
        atn_driven_ = false;
        if (control_passed_) {
          cic_ = false;
          control_passed_ = false;
        }
        bus_->SetAtn(false);
      }
      break;
    case kTakeControlAsync:
      TakeControl();
      break;
    case kTakeControlSync:
      // Synchronous: at once unless a byte is in the hand-shake now.
      if (bus_->Pending()) {
        take_control_now_ = true;
      } else {
        TakeControl();
      }
      break;
    case kTakeControlOnEnd:
      control_on_end_ = true;
      break;
    case kListen:
    case kListenContinuous:
      la_ = true;
      ta_ = false;
      break;
    case kLocalUnlisten:
      la_ = false;
      break;
    case kParallelPoll:
      if (cic_) {
        if (!atn_driven_) TakeControl();
        cptr_ = bus_->ParallelPoll();
      }
      break;
    case kSetIfc:
      if (system_controller_) {
        sending_ifc_ = true;
        bus_->SetIfc(true);
        sending_ifc_ = false;
        cic_ = true;
        TakeControl();
      }
      break;
    case kClearIfc:
      if (system_controller_) bus_->SetIfc(false);
      break;
    case kSetRen:
      if (system_controller_) bus_->SetRen(true);
      break;
    case kClearRen:
      if (system_controller_) bus_->SetRen(false);
      break;
    default:
      break;
  }
}

void Chip7210::Reset() {
  if (atn_driven_) bus_->SetAtn(false);
  if (sending_ != Sending::kNone) bus_->Withdraw(this);
  reset_ = true;
  cic_ = atn_driven_ = false;
  ta_ = la_ = spms_ = false;
  rsv_ = false;
  spmr_ = 0;
  isr1_ = isr2_ = 0;
  aux_a_ = aux_b_ = aux_e_ = 0;
  ppr_ = chip::kPpUnconfigured;
  cdor_full_ = false;
  sending_ = Sending::kNone;
  send_eoi_ = control_on_end_ = take_control_now_ = control_passed_ = false;
  rfd_ = true;
  last_end_ = last_eoi_ = false;
  remote_ = false;
  prev_do_ = prev_co_ = false;
}

void Chip7210::TakeControl() {
  if (!cic_) return;
  atn_driven_ = true;
  take_control_now_ = false;
  bus_->SetAtn(true);
}

// ---- the bus --------------------------------------------------------------------------

void Chip7210::SeeCommand(u8 c, bool own) {
  c &= 0x7F;
  const u8 me = own_address();
  const bool addressable = Addressable();
  if (c == kUnl) {
    la_ = false;
  } else if (IsListenAddress(c)) {
    if (addressable && (c & kAddressMask) == me && !(adr0_ & kNoListener)) {
      la_ = true;
      ta_ = false;
      if (bus_->ren()) remote_ = true;
    }
  } else if (c == kUnt) {
    ta_ = false;
  } else if (IsTalkAddress(c)) {
    ta_ = addressable && (c & kAddressMask) == me && !(adr0_ & kNoTalker);
    if (ta_) la_ = false;
  } else if (own) {
    if (c == kTct) control_passed_ = true;
  } else {
    switch (c) {
      case kSpe: spms_ = true; break;
      case kSpd: spms_ = false; break;
      case kDcl: isr1_ |= chip::kDec; break;
      case kSdc: if (la_) isr1_ |= chip::kDec; break;
      case kGet: if (la_) isr1_ |= chip::kDet; break;
      case kGtl: if (la_) remote_ = false; break;
      case kTct:
        if (ta_) cic_ = true;  // control passes to this board
        break;
      default: break;
    }
  }
}

bool Chip7210::Accept(const BusByte& byte) {
  if (reset_) return true;  // a chip held in reset takes no part
  if (byte.atn) {
    SeeCommand(byte.value, false);
    return true;
  }
  if (!la_) return true;
  if (!rfd_) return false;
  dir_ = byte.value;
  last_eoi_ = byte.eoi;
  const bool end = byte.eoi || ((aux_a_ & chip::kAEosEndInput) && EosMatch(byte.value));
  last_end_ = end;
  isr1_ |= chip::kDi;
  if (end) isr1_ |= chip::kEnd;
  const u8 mode = aux_a_ & chip::kAHandshake;
  rfd_ = mode == kContinuous && !end;
  if (end && control_on_end_) {
    control_on_end_ = false;
    take_control_now_ = true;  // after this byte's hand-shake has ended
  }
  return true;
}

// Reading the data-in register ends the hand-shake, except in the hold-off
// modes, where the finish-hand-shake command does.
void Chip7210::ReleaseHandshake() {
  switch (aux_a_ & chip::kAHandshake) {
    case kNormal:
      rfd_ = true;
      break;
    case kHoldOnEnd:
      if (!last_end_) rfd_ = true;
      break;
    case kHoldEvery:
    case kContinuous:
      break;
  }
}

bool Chip7210::EosMatch(u8 value) const {
  const u8 mask = (aux_a_ & chip::kAEos8Bit) ? 0xFF : 0x7F;
  return (value & mask) == (eosr_ & mask);
}

void Chip7210::TrySend() {
  if (!cdor_full_ || sending_ != Sending::kNone || reset_) return;
  if (cic_ && atn_driven_ && bus_->atn()) {
    cdor_full_ = false;
    sending_ = Sending::kCommand;
    SeeCommand(cdor_, true);
    bus_->Offer(this, cdor_, false);
  } else if (ta_ && !bus_->atn()) {
    cdor_full_ = false;
    sending_ = Sending::kData;
    const bool eoi = send_eoi_ || ((aux_a_ & chip::kAEosSendEnd) && EosMatch(cdor_));
    send_eoi_ = false;
    bus_->Offer(this, cdor_, eoi);
  }
}

bool Chip7210::NextOutput(BusByte* byte) {
  // Polled by another controller: the status byte, with the request in bit 6.
  byte->value = static_cast<u8>((spmr_ & ~0x40) | (rsv_ ? 0x40 : 0));
  byte->eoi = false;
  sending_ = Sending::kStatusByte;
  return true;
}

void Chip7210::OutputDone(bool taken) {
  const Sending was = sending_;
  sending_ = Sending::kNone;
  if (was == Sending::kData && !taken) isr1_ |= chip::kErr;
  if (was == Sending::kStatusByte && taken) rsv_ = false;
}

void Chip7210::OutputCancelled() { sending_ = Sending::kNone; }

void Chip7210::OnIfc() {
  ta_ = la_ = spms_ = false;
  if (!sending_ifc_) {
    cic_ = atn_driven_ = false;
    control_passed_ = false;
  }
}

void Chip7210::OnRen(bool on) {
  if (!on) remote_ = false;
}

u8 Chip7210::ParallelPollResponse() const {
  if (reset_ || (ppr_ & chip::kPpUnconfigured)) return 0;
  const bool ist = (aux_b_ & chip::kBIstFromRequest) ? rsv_ : ist_;
  const bool sense = (ppr_ & chip::kPpSense) != 0;
  return ist == sense ? static_cast<u8>(1u << (ppr_ & 0x07)) : 0;
}

void Chip7210::Tick() {
  if (take_control_now_ && !bus_->Pending()) TakeControl();
  TrySend();
}

void Chip7210::UpdateEvents() {
  const bool free = !cdor_full_ && sending_ == Sending::kNone && !reset_;
  const bool do_ready = free && ta_ && !bus_->atn();
  const bool co_ready = free && cic_ && atn_driven_;
  if (do_ready && !prev_do_) isr1_ |= chip::kDo;
  if (co_ready && !prev_co_) isr2_ |= chip::kCo;
  prev_do_ = do_ready;
  prev_co_ = co_ready;
  const bool srq = bus_->srq();
  if (srq && !prev_srq_ && cic_) isr2_ |= chip::kSrqi;
  prev_srq_ = srq;
}

std::string Chip7210::Report() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s: %s%s%s%s%sown address %u, clock %u MHz, aux A %02X, end-of-string %02X\n",
                name_.c_str(), reset_ ? "in reset, " : "", cic_ ? "controller in charge, " : "",
                atn_driven_ ? "ATN held, " : "", ta_ ? "talker, " : "", la_ ? "listener, " : "",
                own_address(), clock_mhz_, aux_a_, eosr_);
  return text;
}

}  // namespace gpbus::sim
