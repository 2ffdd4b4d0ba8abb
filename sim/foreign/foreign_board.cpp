#include "foreign/foreign_board.h"

#include "bus/multiline.h"

namespace gpbus::sim {
namespace {

// The driver's time-out codes 0 to 17, in microseconds (0: none; the
// simulation then gives up after the longest).
constexpr u64 kTimeoutUs[18] = {1000000000ull, 10, 30, 100, 300, 1000, 3000, 10000, 30000,
                                100000, 300000, 1000000, 3000000, 10000000, 30000000,
                                100000000, 300000000, 1000000000ull};
constexpr u64 kPollStepUs = 50;  // how long the board waits between looks at the bus

CallResult Fail(i32 error, i32 count = 0) { return CallResult{ib::kErr, error, count}; }

}  // namespace

ForeignBoard::ForeignBoard(Bus* bus, int number) : bus_(bus), number_(number) { bus_->Attach(this); }

ForeignBoard::~ForeignBoard() { bus_->Detach(this); }

bool ForeignBoard::HasAddress(int primary, int secondary) const {
  return primary == primary_ && secondary < 0;
}

i32 ForeignBoard::StateBits() const {
  i32 bits = 0;
  if (cic_) bits |= ib::kCic;
  if (bus_->atn()) bits |= ib::kAtn;
  if (talker_) bits |= ib::kTacs;
  if (listener_) bits |= ib::kLacs;
  if (cic_ && bus_->srq()) bits |= ib::kSrqi;
  return bits;
}

u64 ForeignBoard::TimeoutUs() const { return kTimeoutUs[timeout_code_]; }

bool ForeignBoard::Accept(const BusByte& byte) {
  if (byte.atn) return true;  // no other controller addresses this board here
  if (!reading_ || static_cast<i32>(input_.size()) >= input_limit_) return false;
  input_.push_back(byte);
  return true;
}

void ForeignBoard::OutputDone(bool taken) {
  if (out_ == Out::kPending) out_ = taken ? Out::kTaken : Out::kNoListener;
}

void ForeignBoard::OnIfc() { talker_ = listener_ = false; }

void ForeignBoard::SeeOwnCommand(u8 c) {
  c &= 0x7F;
  if (c == kUnl) listener_ = false;
  if (c == kUnt) talker_ = false;
  if (IsListenAddress(c) && (c & kAddressMask) == primary_) {
    listener_ = true;
    talker_ = false;
  }
  if (IsTalkAddress(c)) {
    talker_ = (c & kAddressMask) == primary_;
    if (talker_) listener_ = false;
  }
}

CallResult ForeignBoard::SendByte(u8 value, bool eoi, i32 sent_so_far) {
  out_ = Out::kPending;
  if (bus_->atn()) SeeOwnCommand(value);
  bus_->Offer(this, value, eoi);
  const u64 deadline = bus_->NowUs() + TimeoutUs();
  while (out_ == Out::kPending) {
    if (bus_->NowUs() >= deadline) {
      bus_->Withdraw(this);
      out_ = Out::kIdle;
      return CallResult{ib::kErr | ib::kTimo, ib::kEabo, sent_so_far};
    }
    bus_->clock().Pass(kPollStepUs);
    bus_->Service();
  }
  const bool taken = out_ == Out::kTaken;
  out_ = Out::kIdle;
  if (!taken) return Fail(ib::kEnol, sent_so_far);
  return CallResult{0, 0, sent_so_far + 1};
}

CallResult ForeignBoard::SendCommands(const u8* bytes, i32 count) {
  if (!cic_) return Fail(ib::kEcic);
  bus_->SetAtn(true);
  CallResult r;
  for (i32 i = 0; i < count; ++i) {
    r = SendByte(bytes[i], false, i);
    if (r.status & ib::kErr) return r;
  }
  r.count = count;
  return r;
}

// UNL, then the board and the device of a 488.2 address (primary in the
// low byte, 0x60 + secondary in the high byte): the board as talker and
// the device as listener, or the other way round.
CallResult ForeignBoard::Address(u16 device, bool board_talks) {
  const u8 primary = static_cast<u8>(device & 0xFF);
  const u8 secondary = static_cast<u8>(device >> 8);
  const u8 own = static_cast<u8>(primary_ & kAddressMask);
  std::vector<u8> commands = {kUnl};
  if (board_talks) {
    commands.push_back(static_cast<u8>(kTalkBase | own));
    commands.push_back(static_cast<u8>(kListenBase | (primary & kAddressMask)));
  } else {
    commands.push_back(static_cast<u8>(kListenBase | own));
    commands.push_back(static_cast<u8>(kTalkBase | (primary & kAddressMask)));
  }
  if (secondary != 0) commands.push_back(secondary);
  return SendCommands(commands.data(), static_cast<i32>(commands.size()));
}

CallResult ForeignBoard::Read(u8* buffer, i32 size, i32 end_character) {
  input_.clear();
  input_limit_ = 1;
  reading_ = true;
  CallResult r;
  i32 got = 0;
  const u64 deadline = bus_->NowUs() + TimeoutUs();
  while (got < size) {
    bus_->Service();
    if (!input_.empty()) {
      const BusByte b = input_.front();
      input_.clear();
      buffer[got++] = b.value;
      const bool eos = end_character != ib::kStopEnd && (end_character & 0xFF) == b.value;
      if (b.eoi || eos) {
        r.status |= ib::kEnd;
        break;
      }
      continue;
    }
    if (bus_->NowUs() >= deadline) {
      r = CallResult{ib::kErr | ib::kTimo, ib::kEabo, 0};
      break;
    }
    bus_->clock().Pass(kPollStepUs);
  }
  reading_ = false;
  r.count = got;
  return r;
}

CallResult ForeignBoard::SetPrimary(i32 address) {
  if (address < 0 || address > 30) return Fail(ib::kEarg);
  primary_ = address;
  return {};
}

CallResult ForeignBoard::RequestSystemControl(i32 on) {
  system_controller_ = on != 0;
  return {};
}

CallResult ForeignBoard::SendIfc() {
  if (!system_controller_) return Fail(ib::kEsac);
  bus_->SetIfc(true);
  bus_->clock().Pass(100);  // IFC for at least 100 microseconds
  bus_->SetIfc(false);
  cic_ = true;
  bus_->SetAtn(true);
  return {};
}

CallResult ForeignBoard::Command(const u8* bytes, i32 count) { return SendCommands(bytes, count); }

CallResult ForeignBoard::ListenerPresent(i32 primary, i32 secondary, bool* present) {
  *present = false;
  if (!cic_) return Fail(ib::kEcic);
  std::vector<u8> commands = {kUnl, static_cast<u8>(kListenBase | (primary & kAddressMask))};
  if (secondary != 0) commands.push_back(static_cast<u8>(secondary));
  CallResult r = SendCommands(commands.data(), static_cast<i32>(commands.size()));
  if (r.status & ib::kErr) return r;
  *present = bus_->AnyListener(this);  // a listener holds NDAC
  const u8 unl = kUnl;
  r = SendCommands(&unl, 1);
  return CallResult{r.status, r.error, 0};
}

CallResult ForeignBoard::SetTimeout(i32 code) {
  if (code < 0 || code > 17) return Fail(ib::kEarg);
  timeout_code_ = code;
  return {};
}

CallResult ForeignBoard::Send(u16 address, const u8* bytes, i32 count, i32 end_mode) {
  CallResult r = Address(address, true);
  if (r.status & ib::kErr) return r;
  bus_->SetAtn(false);
  return SendData(bytes, count, end_mode);
}

CallResult ForeignBoard::Receive(u16 address, u8* buffer, i32 size, i32 end_character) {
  CallResult r = Address(address, false);
  if (r.status & ib::kErr) return r;
  bus_->SetAtn(false);
  return Read(buffer, size, end_character);
}

CallResult ForeignBoard::ReadStatusByte(u16 address, u8* status_byte) {
  const u8 primary = static_cast<u8>(address & 0xFF);
  const u8 secondary = static_cast<u8>(address >> 8);
  std::vector<u8> commands = {kUnl, static_cast<u8>(kListenBase | (primary_ & kAddressMask)), kSpe,
                              static_cast<u8>(kTalkBase | (primary & kAddressMask))};
  if (secondary != 0) commands.push_back(secondary);
  CallResult r = SendCommands(commands.data(), static_cast<i32>(commands.size()));
  if (r.status & ib::kErr) return r;
  bus_->SetAtn(false);
  u8 byte = 0;
  r = Read(&byte, 1, ib::kStopEnd);
  r.status &= ~ib::kEnd;
  const u8 end[] = {kSpd, kUnt};
  const CallResult closing = SendCommands(end, 2);
  if (r.status & ib::kErr) return r;
  if (closing.status & ib::kErr) return closing;
  *status_byte = byte;
  return CallResult{0, 0, 1};
}

CallResult ForeignBoard::ParallelPoll(u8* response) {
  if (!cic_) return Fail(ib::kEcic);
  bus_->SetAtn(true);
  *response = bus_->ParallelPoll();
  return {};
}

CallResult ForeignBoard::ReceiveResponse(u8* buffer, i32 size, i32 end_character) {
  if (!listener_) return Fail(ib::kEadr);
  if (cic_) bus_->SetAtn(false);
  return Read(buffer, size, end_character);
}

CallResult ForeignBoard::SendData(const u8* bytes, i32 count, i32 end_mode) {
  if (!talker_) return Fail(ib::kEadr);
  if (cic_) bus_->SetAtn(false);
  CallResult r;
  for (i32 i = 0; i < count; ++i) {
    const bool eoi = end_mode == ib::kLastEnd && i + 1 == count;
    r = SendByte(bytes[i], eoi, i);
    if (r.status & ib::kErr) return r;
  }
  r.count = count;
  if (end_mode == ib::kLfEnd) {
    r = SendByte('\n', true, count);
    if (r.status & ib::kErr) return r;
  }
  return r;
}

CallResult ForeignBoard::TestSrq(bool* asserted) {
  bus_->Service();
  *asserted = bus_->srq();
  return {};
}

CallResult ForeignBoard::TakeControl() {
  if (!cic_) return Fail(ib::kEcic);
  bus_->SetAtn(true);
  return {};
}

CallResult ForeignBoard::GoToStandby() {
  if (!cic_) return Fail(ib::kEcic);
  bus_->SetAtn(false);
  return {};
}

CallResult ForeignBoard::SetRen(i32 on) {
  if (!system_controller_) return Fail(ib::kEsac);
  bus_->SetRen(on != 0);
  return {};
}

CallResult ForeignBoard::Ask(i32 option, i32* value) {
  constexpr i32 kAskPrimary = 1;
  if (option != kAskPrimary) return Fail(ib::kEarg);
  *value = primary_;
  return {};
}

CallResult ForeignBoard::SetStatusByte(i32 value) {
  status_byte_ = static_cast<u8>(value);
  bus_->Service();
  return {};
}

CallResult ForeignBoard::Wait() {
  bus_->Service();
  return {};
}

}  // namespace gpbus::sim
