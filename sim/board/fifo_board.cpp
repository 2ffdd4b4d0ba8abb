#include "board/fifo_board.h"

#include <cstdio>

namespace gpbus::sim {
namespace {

// Offsets from the board's base.
constexpr u16 kWindow = 0x20;  // the ports the board answers at
constexpr u16 kBlockStatus = 0x02;
constexpr u16 kBlockStatus2 = 0x04;
constexpr u16 kAuxmr = 0x05;
constexpr u16 kAdr = 0x06;
constexpr u16 kAuxmr2 = 0x0A;
constexpr u16 kMode = 0x0D;
constexpr u16 kConfig = 0x10;
constexpr u16 kLastAux = 0x1A;
constexpr u16 kRxStatus = 0x1B;
constexpr u16 kCommand = 0x1C;
constexpr u16 kLineStatus = 0x1F;
// The counter's bytes, least significant first.
constexpr u16 kCounter[4] = {0x14, 0x16, 0x09, 0x0B};

// Block status bits.
constexpr u8 kStatusNoListener = 0x04;
constexpr u8 kStatusEnd = 0x10;
// Block mode bits.
constexpr u8 kModeFifo = 0x01;
constexpr u8 kModeClear = 0x20;
// Block configurations.
constexpr u8 kConfigTransmit = 0x41;
constexpr u8 kConfigTransmitEnd = 0x49;
constexpr u8 kConfigReceive = 0x61;
constexpr u8 kConfigEndOnLast = 0x08;
// Block commands.
constexpr u8 kCommandGo = 0x04;
constexpr u8 kCommandStop = 0x08;
constexpr u8 kCommandEmpty = 0x10;
constexpr u8 kCommandLayout = 0x20;
// Status bits.
constexpr u8 kRxByteWaits = 0x08;
constexpr u8 kLineListener = 0x20;

// The variant's commands.
constexpr u8 kVariantReceive = 0x51;
constexpr u8 kVariantPageOut = 0x52;
constexpr u8 kVariantPageIn = 0x53;
constexpr u8 kVariantEndSeen = 0x55;
constexpr u8 kVariantNoListener = 0x57;

// Auxiliary register A: its target bits, its end-of-string bits and the
// hold-off after every byte.
constexpr u8 kAuxTargetMask = 0xE0;
constexpr u8 kAuxRegA = 0x80;
constexpr u8 kAuxEosBits = 0x1C;
constexpr u8 kHoldOffEach = 0x01;

// The counter's value on the last byte: -1.
constexpr u32 kLastByte = 0xFFFFFFFF;

}  // namespace

FifoBoard::FifoBoard(const BoardLayout& layout, Bus* cable)
    : BoardModel(layout), cable_(cable), chip_(cable, "board " + std::to_string(layout.index)) {}

// ---- registers ----------------------------------------------------------------------

bool FifoBoard::In8(u16 port, u8* value) {
  const u16 offset = static_cast<u16>(port - layout().base);
  if (offset >= kWindow) return false;
  return plain_layout_ ? PlainIn(offset, value) : PowerUpIn(offset, value);
}

bool FifoBoard::Out8(u16 port, u8 value) {
  const u16 offset = static_cast<u16>(port - layout().base);
  if (offset >= kWindow) return false;
  return plain_layout_ ? PlainOut(offset, value) : PowerUpOut(offset, value);
}

bool FifoBoard::Covers(u16 port) const { return static_cast<u16>(port - layout().base) < kWindow; }

bool FifoBoard::PowerUpIn(u16 offset, u8* value) {
  if (offset % 2 != 0 || offset / 2 >= chip::kRegisterCount) return false;
  *value = chip_.Read(static_cast<u8>(offset / 2));
  return true;
}

bool FifoBoard::PowerUpOut(u16 offset, u8 value) {
  if (offset == kAuxmr && value == kVariantPageIn) {
    paged_in_ = true;
    return true;
  }
  if (offset == kCommand && paged_in_) {
    BlockCommand(value);
    return true;
  }
  if (offset % 2 != 0 || offset / 2 >= chip::kRegisterCount) return false;
  const u8 reg = static_cast<u8>(offset / 2);
  if (reg == chip::kAuxmr) {
    Auxiliary(value);
  } else {
    chip_.Write(reg, value);
  }
  return true;
}

bool FifoBoard::PlainIn(u16 offset, u8* value) {
  if (!paged_in_) {
    if (offset >= chip::kRegisterCount) return false;
    *value = chip_.Read(static_cast<u8>(offset));
    return true;
  }
  for (int i = 0; i < 4; ++i) {
    if (offset == kCounter[i]) {
      *value = static_cast<u8>(counter_ >> (8 * i));
      return true;
    }
  }
  switch (offset) {
    case kBlockStatus:
      *value = block_status_;
      block_status_ = 0;
      return true;
    case kBlockStatus2:
    case kLastAux:
      *value = 0;  // read to clear: nothing of them is modelled
      return true;
    case kAdr:
      *value = chip_.Read(chip::kSpsr);
      return true;
    case kRxStatus:
      cable_->Service();
      *value = chip_.InputRequest() ? kRxByteWaits : 0;
      return true;
    case kLineStatus:
      cable_->Service();
      *value = cable_->AnyListener(&chip_) ? kLineListener : 0;
      return true;
    default:
      if (offset >= chip::kRegisterCount) return false;
      *value = chip_.Read(static_cast<u8>(offset));
      return true;
  }
}

bool FifoBoard::PlainOut(u16 offset, u8 value) {
  if (offset == kAuxmr || offset == kAuxmr2) {
    Auxiliary(value);
    return true;
  }
  if (!paged_in_) {
    if (offset >= chip::kRegisterCount) return false;
    chip_.Write(static_cast<u8>(offset), value);
    return true;
  }
  for (int i = 0; i < 4; ++i) {
    if (offset == kCounter[i]) {
      counter_ = (counter_ & ~(0xFFu << (8 * i))) | static_cast<u32>(value) << (8 * i);
      return true;
    }
  }
  switch (offset) {
    case kBlockStatus:
    case kBlockStatus2:
      if (value != 0) Note("block mask " + HexText(value, 2) + " at " + HexText(offset, 2) + " (interrupts unmodelled)");
      return true;
    case kMode:
      if ((value & ~(kModeFifo | kModeClear)) != 0) Note("block mode " + HexText(value, 2) + " (unmodelled)");
      mode_ = value;
      if (value & kModeClear) {
        running_ = false;
        no_listener_ = ended_ = false;
        fifo_.clear();
      }
      return true;
    case kConfig:
      if (value != kConfigTransmit && value != kConfigTransmitEnd && value != kConfigReceive) {
        Note("block configuration " + HexText(value, 2) + " (unmodelled)");
      }
      config_ = value;
      return true;
    case kLastAux:
      last_aux_ = value;
      return true;
    case kCommand:
      BlockCommand(value);
      return true;
    default:
      if (offset >= chip::kRegisterCount) return false;
      chip_.Write(static_cast<u8>(offset), value);
      return true;
  }
}

void FifoBoard::Auxiliary(u8 value) {
  switch (value) {
    case kVariantReceive:
      armed_ = true;
      return;
    case kVariantPageOut:
      paged_in_ = false;
      return;
    case kVariantPageIn:
      paged_in_ = true;
      return;
    case kVariantEndSeen:
      ended_ = false;
      return;
    case kVariantNoListener:
      no_listener_ = false;
      return;
    default:
      break;
  }
  if ((value & kAuxTargetMask) == kAuxRegA) aux_a_ = value;
  chip_.Write(chip::kAuxmr, value);
}

void FifoBoard::BlockCommand(u8 value) {
  switch (value) {
    case kCommandGo:
      if ((mode_ & kModeFifo) == 0) Note("block go without the FIFO mode");
      running_ = true;
      block_status_ = 0;
      no_listener_ = ended_ = false;
      block_bytes_ = 0;
      break;
    case kCommandStop:
      running_ = false;
      armed_ = false;
      break;
    case kCommandEmpty:
      fifo_.clear();
      break;
    case kCommandLayout:
      plain_layout_ = true;
      break;
    default:
      Note("block command " + HexText(value, 2) + " (unmodelled)");
      break;
  }
}

// ---- the engine ---------------------------------------------------------------------

bool FifoBoard::Pump() {
  if (!running_ || (mode_ & kModeFifo) == 0) return false;
  if (block_bytes_ >= faults_.stall_after) return false;
  return Transmitting() ? PumpTransmit() : PumpReceive();
}

bool FifoBoard::PumpTransmit() {
  if (fifo_.empty() || counter_ == 0 || no_listener_) return false;
  if (block_bytes_ == faults_.no_listener_at) {
    no_listener_ = true;
    block_status_ |= kStatusNoListener;
    return false;
  }
  if (!chip_.OutputRequest()) return false;
  const u8 byte = fifo_.front().value;
  fifo_.pop_front();
  const bool end = counter_ == kLastByte && (config_ & kConfigEndOnLast) != 0;
  if (end) chip_.Write(chip::kAuxmr, last_aux_);
  chip_.Write(chip::kCdor, byte);
  ++counter_;
  ++block_bytes_;
  if (chip_.OutputError()) {
    chip_.Read(chip::kIsr1);  // the engine takes the chip's error as its own
    no_listener_ = true;
    block_status_ |= kStatusNoListener;
  } else if (end) {
    block_status_ |= kStatusEnd;
  }
  return true;
}

bool FifoBoard::PumpReceive() {
  if (counter_ == 0 || ended_ || fifo_.size() >= kFifoBytes) return false;
  if (!chip_.InputRequest()) return false;
  const bool end = chip_.InputEnded() || block_bytes_ == faults_.end_at;
  // After the last byte, and after an END the engine makes itself, the
  // byte that follows is held off.
  if (counter_ == kLastByte || end) {
    chip_.Write(chip::kAuxmr, static_cast<u8>(kAuxRegA | (aux_a_ & kAuxEosBits) | kHoldOffEach));
  }
  fifo_.push_back({chip_.Read(chip::kDir), end});
  ++counter_;
  ++block_bytes_;
  if (end) {
    ended_ = true;
    block_status_ |= kStatusEnd;
  }
  return true;
}

// ---- the driver's side ------------------------------------------------------------

u32 FifoBoard::FifoRoom() const { return static_cast<u32>(kFifoBytes - fifo_.size()); }

void FifoBoard::FifoPut(u8 byte) {
  if (fifo_.size() < kFifoBytes) fifo_.push_back({byte, false});
}

bool FifoBoard::FifoTake(u8* byte, bool* end) {
  if (fifo_.empty()) return false;
  *byte = fifo_.front().value;
  *end = fifo_.front().end;
  fifo_.pop_front();
  return true;
}

bool FifoBoard::Run() {
  cable_->Service();
  return Pump();
}

bool FifoBoard::TransmitComplete() const {
  return counter_ == 0 && fifo_.empty() && chip_.OutputRequest();
}

void FifoBoard::SetFaults(const FifoFaults& faults) {
  faults_ = faults;
  requests_served_ = 0;
}

void FifoBoard::TakeEndStatus() { block_status_ = static_cast<u8>(block_status_ & ~kStatusEnd); }

bool FifoBoard::RejectRequest() {
  if (requests_served_ >= faults_.reject_after) return true;
  ++requests_served_;
  return false;
}

// ---- reports ------------------------------------------------------------------------

std::string FifoBoard::Report() const {
  char text[160];
  std::snprintf(text, sizeof text, "board %d FIFO: %s layout, block registers paged %s, %s%s, %zu bytes in the FIFO\n",
                layout().index, plain_layout_ ? "plain" : "power-up", paged_in_ ? "in" : "out",
                running_ ? (Transmitting() ? "transmitting" : "receiving") : "idle",
                armed_ && !running_ ? " (receive armed)" : "", fifo_.size());
  return chip_.Report() + text;
}

std::vector<std::string> FifoBoard::Unhandled() const {
  std::vector<std::string> lines = chip_.unhandled();
  lines.insert(lines.end(), unhandled_.lines().begin(), unhandled_.lines().end());
  return lines;
}

}  // namespace gpbus::sim
