#include "chip7210/chip7210.h"

#include <cstdio>

#include "bus/multiline.h"

namespace gpbus::sim {

using namespace chip;

Chip7210::Chip7210(Bus* bus, std::string name) : bus_(bus), name_(std::move(name)) { bus_->Attach(this); }

Chip7210::~Chip7210() { bus_->Detach(this); }

bool Chip7210::HasAddress(int primary, int secondary) const {
  if (reset_ || secondary >= 0 || primary < 0 || primary > kAddressBits) return false;
  const u8 address = static_cast<u8>(primary);
  return MatchAddress(static_cast<u8>(kListenBase | address), kDl) != Match::kNone ||
         MatchAddress(static_cast<u8>(kTalkBase | address), kDt) != Match::kNone;
}

void Chip7210::Unhandled(const std::string& what) { unhandled_.Record(what); }

// ---- registers ----------------------------------------------------------------------

u8 Chip7210::Read(u8 reg) {
  bus_->Service();
  UpdateEvents();
  u8 value = 0;
  switch (static_cast<ReadRegister>(reg & (kRegisterCount - 1))) {
    case kDir:
      value = dir_;
      dir_full_ = false;
      isr1_ &= static_cast<u8>(~kDi);
      ReleaseHandshake();
      break;
    case kIsr1:
      value = isr1_;
      isr1_ = 0;
      break;
    case kIsr2:
      value = static_cast<u8>(isr2_ | (remote_ ? kRem : 0));
      isr2_ = 0;
      break;
    case kSpsr:
      value = static_cast<u8>((spmr_ & kStatusBits) | (rsv_ ? kPend : 0));
      break;
    case kAdsr:
      value = static_cast<u8>((minor_matched_ ? kMjmn : 0) | (ta_ ? kTa : 0) | (la_ ? kLa : 0) |
                              (spms_ ? kSpms : 0) | (bus_->atn() ? 0 : kNotAtn) | (cic_ ? kCic : 0));
      break;
    case kCptr:
      if (poll_running_) {
        Unhandled("command pass-through read " + std::to_string(bus_->NowUs() - poll_start_us_) +
                  " us into a parallel poll (its answer needs " + std::to_string(kParallelPollUs) + " us)");
      }
      value = cptr_;
      break;
    case kAdr0:
      value = adr0_;
      break;
    case kAdr1:
      value = static_cast<u8>(adr1_ | (last_eoi_ ? kEoi : 0));
      break;
  }
  bus_->Service();
  UpdateEvents();
  return value;
}

void Chip7210::Write(u8 reg, u8 value) {
  bus_->Service();
  UpdateEvents();
  switch (static_cast<WriteRegister>(reg & (kRegisterCount - 1))) {
    case kCdor:
      if (cic_ && atn_driven_ && !Active()) {
        Unhandled("command " + HexText(value, 2) + " written before the take control has ended (no CO)");
      }
      if (cdor_full_ || sending_ == Sending::kData || sending_ == Sending::kCommand) {
        // One latch: the waiting byte is replaced and never reaches the bus.
        Unhandled("data-out register written before byte out: " + HexText(cdor_, 2) + " replaced by " +
                  HexText(value, 2));
        if (sending_ != Sending::kNone && sending_ != Sending::kStatusByte) {
          bus_->Withdraw(this);
          sending_ = Sending::kNone;
          collided_ = false;
        }
      }
      cdor_ = value;
      cdor_full_ = true;
      isr1_ &= static_cast<u8>(~kDo);
      isr2_ &= static_cast<u8>(~kCo);
      prev_do_ = prev_co_ = false;  // the next "ready" is a new edge
      TrySend();
      break;
    case kImr1:
      imr1_ = value;  // the bench has no interrupt or DMA lines: masks are kept only
      break;
    case kImr2:
      imr2_ = value;
      break;
    case kSpmr:
      spmr_ = value;
      rsv_ = (value & kRsv) != 0;
      bus_->UpdateSrq();
      break;
    case kAdmr:
      SetAddressMode(value);
      break;
    case kAuxmr:
      Auxiliary(value);
      break;
    case kAdr:
      if (value & kArs) {
        adr1_ = value & static_cast<u8>(~kArs);
      } else {
        adr0_ = value & static_cast<u8>(~kArs);
      }
      break;
    case kEosr:
      eosr_ = value;
      break;
  }
  bus_->Service();
  UpdateEvents();
}

void Chip7210::SetAddressMode(u8 value) {
  admr_ = value;
  if (value & (kTon | kLon)) Unhandled("address mode " + HexText(value, 2) + " (talk only, listen only: unmodelled)");
  const u8 mode = value & kAddressModeMask;
  if (mode == kModeExtendedSingle || mode == kModeExtendedDual) {
    Unhandled("address mode " + HexText(value, 2) + " (extended addressing: unmodelled)");
  }
}

void Chip7210::Auxiliary(u8 value) {
  const u8 bits = value & kTargetBits;
  switch (value & kTargetMask) {
    case kTargetImmediate:
      Immediate(value);
      break;
    case kTargetClock:
      clock_mhz_ = bits;
      break;
    case kTargetParallelPoll:
      ppr_ = bits;
      break;
    case kTargetA:
      aux_a_ = bits;
      if ((aux_a_ & kAHandshakeMask) == kHandshakeContinuous) rfd_ = true;
      break;
    case kTargetB:
      aux_b_ = bits;
      if (bits & kBCpte) Unhandled("aux " + HexText(value, 2) + " (register B: command pass-through unmodelled)");
      break;
    case kTargetE:
      aux_e_ = bits;
      if (bits & (kEDhdt | kEDhdc)) {
        Unhandled("aux " + HexText(value, 2) + " (register E: DAC hold-off unmodelled)");
      }
      break;
    case kTargetNone2:
      for (u8 variant : kVariantCommands) {
        if (value == variant) {
          unmapped_.Record("aux " + HexText(value, 2) + " (a command of the FIFO chip variant: ignored)");
          return;
        }
      }
      [[fallthrough]];
    case kTargetNone7:
      Unhandled("aux " + HexText(value, 2) + " (register target " + ((value & kTargetMask) == kTargetNone2 ? "010" : "111") +
                ": no register on this chip)");
      break;
  }
}

void Chip7210::Immediate(u8 command) {
  switch (command) {
    case kPowerOn:
      // Out of reset, or, when not in reset, the local power-on message.
      reset_ = false;
      InterfaceToIdle();
      break;
    case kChipReset:
      Reset();
      ++resets_;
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
      // A command byte still in its hand-shake keeps ATN until it is taken.
      if (cic_ && atn_driven_) {
        if (sending_ == Sending::kCommand) {
          standby_pending_ = true;
        } else {
          GoToStandby();
        }
      }
      break;
    case kTakeControlAsync:
      if (Standby()) active_at_us_ = bus_->NowUs() + kTakeControlUs;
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
      // A public board manual's table of the chip's auxiliary commands says tcse
      // sets tcs "when the data block transfer End message (END bit equal
      // to one) is generated at CSBS", and that tcs is cleared on entering
      // CACS. Nothing there disarms the command otherwise: a transfer that
      // ended without END (a time-out), or a take control in between,
      // leaves it armed for the next END received in standby. Reset and
      // power-on clear it.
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
    case kExecuteParallelPoll:
      // IEEE 488.1: the devices' answers are valid only after the poll has
      // lasted its execution time; the register takes them then (Tick).
      if (cic_) {
        if (!atn_driven_) TakeControl();
        poll_running_ = true;
        poll_start_us_ = bus_->NowUs();
      }
      break;
    case kSetIfc:
      if (system_controller_) {
        sending_ifc_ = true;
        bus_->SetIfc(true);
        sending_ifc_ = false;
        BecomeController();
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
      Unhandled("aux " + HexText(command, 2) + " (unmodelled immediate command)");
      break;
  }
}

// The interface functions to idle, as the local power-on message leaves
// them; the registers keep their values.
void Chip7210::InterfaceToIdle() {
  if (atn_driven_) bus_->SetAtn(false);
  if (sending_ != Sending::kNone) bus_->Withdraw(this);
  sending_ = Sending::kNone;
  cdor_full_ = false;
  cic_ = atn_driven_ = false;
  ta_ = la_ = spms_ = false;
  minor_matched_ = false;
  send_eoi_ = control_on_end_ = take_control_now_ = false;
  other_talker_ = control_passed_ = receive_control_ = collided_ = false;
  rfd_ = true;
  dir_full_ = false;
  remote_ = false;
  prev_do_ = prev_co_ = false;
  poll_running_ = false;
  standby_pending_ = false;
}

void Chip7210::Reset() {
  InterfaceToIdle();
  reset_ = true;
  rsv_ = false;
  spmr_ = 0;
  isr1_ = isr2_ = 0;
  aux_a_ = aux_b_ = aux_e_ = 0;
  ppr_ = kPpUnconfigured;
  last_end_ = last_eoi_ = false;
  dir_full_ = false;
  bus_->UpdateSrq();
}

void Chip7210::GoToStandby() {
  standby_pending_ = false;
  atn_driven_ = false;
  if (control_passed_) {
    cic_ = false;
    control_passed_ = false;
  }
  bus_->SetAtn(false);
}

void Chip7210::TakeControl() {
  standby_pending_ = false;
  if (!cic_) return;
  if (collided_ && sending_ == Sending::kData) {
    sending_ = Sending::kNone;  // taking control ends the failed data byte
    collided_ = false;
  }
  atn_driven_ = true;
  take_control_now_ = false;
  bus_->SetAtn(true);
}

// ---- the bus --------------------------------------------------------------------------

Chip7210::Match Chip7210::MatchAddress(u8 c, u8 disable_bit) const {
  if (!Addressable()) return Match::kNone;
  const u8 address = c & kAddressMask;
  if (!(adr0_ & disable_bit) && address == (adr0_ & kAddressBits)) return Match::kMajor;
  if ((admr_ & kAddressModeMask) == kModeDual && !(adr1_ & disable_bit) && address == (adr1_ & kAddressBits)) {
    return Match::kMinor;
  }
  return Match::kNone;
}

void Chip7210::SeeCommand(u8 c, bool own) {
  c &= 0x7F;
  if (c == kUnl) {
    la_ = false;
  } else if (IsListenAddress(c)) {
    const Match match = MatchAddress(c, kDl);
    if (match != Match::kNone) {
      la_ = true;
      ta_ = false;
      minor_matched_ = match == Match::kMinor;
      if (bus_->ren()) remote_ = true;
    }
  } else if (c == kUnt) {
    ta_ = false;
    if (own) other_talker_ = false;
  } else if (IsTalkAddress(c)) {
    const Match match = MatchAddress(c, kDt);
    ta_ = match != Match::kNone;
    if (ta_) {
      la_ = false;
      minor_matched_ = match == Match::kMinor;
    }
    if (own) other_talker_ = !ta_;
  } else if (own) {
    // TCT gives control away only to a device addressed to talk.
    if (c == kTct) control_passed_ = other_talker_;
  } else {
    switch (c) {
      case kSpe: spms_ = true; break;
      case kSpd: spms_ = false; break;
      case kDcl: isr1_ |= kDec; break;
      case kSdc: if (la_) isr1_ |= kDec; break;
      case kGet: if (la_) isr1_ |= kDet; break;
      case kGtl: if (la_) remote_ = false; break;
      case kTct:
        if (ta_) receive_control_ = true;  // control passes to this board
        break;
      default: break;
    }
  }
}

bool Chip7210::Accept(const BusByte& byte) {
  if (reset_) return true;  // a chip held in reset takes no part
  if (byte.atn) {
    if (command_watcher_) command_watcher_(byte.value);
    SeeCommand(byte.value, false);
    return true;
  }
  if (!la_) return true;
  if (!rfd_ || board_hold_) return false;
  dir_ = byte.value;
  dir_full_ = true;
  last_eoi_ = byte.eoi;
  const bool end = byte.eoi || ((aux_a_ & kAReos) && EosMatch(byte.value));
  last_end_ = end;
  isr1_ |= kDi;
  if (end) isr1_ |= kEnd;
  const u8 mode = aux_a_ & kAHandshakeMask;
  rfd_ = mode == kHandshakeContinuous && !end;
  if (end && control_on_end_ && Standby()) {
    control_on_end_ = false;
    take_control_now_ = true;  // after this byte's hand-shake has ended
  }
  return true;
}

// Reading the data-in register ends the hand-shake, except in the hold-off
// modes, where the finish-hand-shake command does.
void Chip7210::ReleaseHandshake() {
  switch (aux_a_ & kAHandshakeMask) {
    case kHandshakeNormal:
      rfd_ = true;
      break;
    case kHandshakeHoldOnEnd:
      if (!last_end_) rfd_ = true;
      break;
    case kHandshakeHoldEvery:
    case kHandshakeContinuous:
      break;
  }
}

bool Chip7210::EosMatch(u8 value) const {
  const u8 mask = (aux_a_ & kABin) ? 0xFF : 0x7F;
  return (value & mask) == (eosr_ & mask);
}

void Chip7210::TrySend() {
  if (!cdor_full_ || sending_ != Sending::kNone || reset_) return;
  if (Active() && bus_->atn()) {
    cdor_full_ = false;
    sending_ = Sending::kCommand;
    SeeCommand(cdor_, true);
    bus_->Offer(this, cdor_, false);
  } else if (ta_ && !bus_->atn()) {
    cdor_full_ = false;
    sending_ = Sending::kData;
    const bool eoi = send_eoi_ || ((aux_a_ & kAXeos) && EosMatch(cdor_));
    send_eoi_ = false;
    bus_->Offer(this, cdor_, eoi);
  }
}

bool Chip7210::NextOutput(BusByte* byte) {
  // Polled by another controller: the status byte, with the request in bit 6.
  byte->value = static_cast<u8>((spmr_ & kStatusBits) | (rsv_ ? kRsv : 0));
  byte->eoi = (aux_b_ & kBSpeoi) != 0;
  sending_ = Sending::kStatusByte;
  return true;
}

void Chip7210::OutputDone(bool taken) {
  const Sending was = sending_;
  sending_ = Sending::kNone;
  if (was == Sending::kData && !taken) isr1_ |= kErr;
  if (was == Sending::kStatusByte && taken) {
    rsv_ = false;
    bus_->UpdateSrq();
  }
}

void Chip7210::OutputCancelled() { sending_ = Sending::kNone; }

void Chip7210::OnIfc() {
  ta_ = la_ = spms_ = false;
  other_talker_ = receive_control_ = false;
  if (collided_) {
    sending_ = Sending::kNone;
    collided_ = false;
  }
  if (!sending_ifc_) {
    cic_ = atn_driven_ = false;
    control_passed_ = false;
  }
}

void Chip7210::OnRen(bool on) {
  if (!on) remote_ = false;
}

void Chip7210::OnSrq(bool on) {
  if (on && cic_ && !reset_) isr2_ |= kSrqi;
}

// SRQI latches the condition "controller in charge and SRQ" becoming true,
// so a request already held when the chip becomes controller is latched then.
void Chip7210::BecomeController() {
  if (!cic_ && !reset_ && bus_->srq()) isr2_ |= kSrqi;
  cic_ = true;
}

u8 Chip7210::ParallelPollResponse() const {
  if (reset_ || (ppr_ & kPpUnconfigured)) return 0;
  const bool ist = (aux_b_ & kBIss) ? rsv_ : ist_;
  const bool sense = (ppr_ & kPpSense) != 0;
  return ist == sense ? static_cast<u8>(1u << (ppr_ & kPpLineMask)) : 0;
}

void Chip7210::Tick() {
  if (poll_running_ && bus_->NowUs() - poll_start_us_ >= kParallelPollUs) {
    poll_running_ = false;
    cptr_ = bus_->ParallelPoll();
  }
  if (receive_control_ && !bus_->atn()) {
    // The other controller released ATN after passing control.
    receive_control_ = false;
    BecomeController();
    TakeControl();
  }
  if (take_control_now_ && !bus_->Pending()) TakeControl();
  if (standby_pending_ && sending_ != Sending::kCommand && cic_ && atn_driven_) GoToStandby();
  TrySend();
}

bool Chip7210::OutputRequest() const {
  return !cdor_full_ && sending_ == Sending::kNone && !reset_ && ta_ && !bus_->atn();
}

void Chip7210::UpdateEvents() {
  const bool free = !cdor_full_ && sending_ == Sending::kNone && !reset_;
  const bool do_ready = OutputRequest();
  const bool co_ready = free && Active();
  if (do_ready && !prev_do_) isr1_ |= kDo;
  if (co_ready && !prev_co_) isr2_ |= kCo;
  prev_do_ = do_ready;
  prev_co_ = co_ready;
}

// ---- the board's side ------------------------------------------------------------------

void Chip7210::DmaWrite(u8 value, bool eoi) {
  if (OutputHeld()) {
    Unhandled("DMA write before byte out: " + HexText(cdor_, 2) + " replaced by " + HexText(value, 2));
    if (sending_ == Sending::kData) {
      bus_->Withdraw(this);
      sending_ = Sending::kNone;
    }
  }
  cdor_ = value;
  cdor_full_ = true;
  if (eoi) send_eoi_ = true;
  isr1_ &= static_cast<u8>(~kDo);
  prev_do_ = false;
  TrySend();
  UpdateEvents();
}

u8 Chip7210::DmaRead(bool* end) {
  *end = last_end_;
  dir_full_ = false;
  isr1_ &= static_cast<u8>(~(kDi | kEnd));
  ReleaseHandshake();
  return dir_;
}

std::string Chip7210::Report() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s: %s%s%s%s%sown address %u, clock %u MHz, aux A %02X, end-of-string %02X, chip resets %u\n",
                name_.c_str(), reset_ ? "in reset, " : "", cic_ ? "controller in charge, " : "",
                atn_driven_ ? "ATN held, " : "", ta_ ? "talker, " : "", la_ ? "listener, " : "",
                own_address(), clock_mhz_, aux_a_, eosr_, resets_);
  return text;
}

}  // namespace gpbus::sim
