#include "board/extended_board.h"

#include <cstdio>

namespace gpbus::sim {
namespace {

// The extension block's registers (offsets from the board's base).
constexpr u16 kFifoData = 0x1000;
constexpr u16 kFifoParam = 0x1004;
constexpr u16 kFifoCommand = 0x1006;  // write
constexpr u16 kFifoStatus = 0x1006;   // read
constexpr u16 kControl = 0x2000;
constexpr u16 kChunkCounter = 0x2002;
constexpr u16 kTransferStatus = 0x2004;
constexpr u16 kLineStatus = 0x2006;
constexpr u16 kStrobeBase = 0x3000;
constexpr u16 kStrobeCount = 8;
constexpr u16 kChipRegisters = 8;

// FIFO commands.
constexpr u16 kCmdReceivePass = 0x0001;
constexpr u16 kCmdClearTransmit = 0x0002;
constexpr u16 kCmdReset = 0x0007;
constexpr u16 kCmdSelect = 0x0100;  // + parameter
constexpr u16 kCmdOddView = 0x0700;
constexpr u16 kCmdNormalView = 0x0701;
constexpr u16 kCmdRefresh = 0x0800;

// Parameters.
constexpr int kParamSingle = 0;
constexpr int kParamTxLevel = 1;
constexpr int kParamRxLevel = 3;
constexpr int kParam4 = 4;

// FIFO status bits.
constexpr u16 kStEmpty = 0x0010;
constexpr u16 kStRxFull = 0x0040;
constexpr u16 kStRxLevel = 0x0080;
constexpr u16 kStOdd = 0x0100;
constexpr u16 kStTxFull = 0x1000;
constexpr u16 kStTxLevel = 0x2000;

// Control word bits.
constexpr u16 kCtlNoEoi = 0x2000;
constexpr u16 kCtlSourceDelay = 0x0200;
constexpr u16 kCtlDelayBits = 0x4C00;  // the source delay's length, as ieee488_enable_488sd forms it

// Transfer status bits.
constexpr u16 kTsHalt = 0x8000;
constexpr u16 kTsOneLess = 0x4000;
constexpr u16 kTsWait = 0x2000;
constexpr u16 kTsHolding = 0x1000;
constexpr u16 kTsRefused = 0x0800;
constexpr u16 kTsOnBus = 0x0200;
constexpr u16 kTsChipEmpty = 0x0100;
constexpr u16 kTsChunk = 0x0010;
constexpr u16 kTsEnd = 0x0008;
constexpr u16 kTsReceiving = 0x0002;
constexpr u16 kTsRxOneLess = 0x0001;

// Line status bits.
constexpr u16 kLsId = 0x0040;
constexpr u16 kLsListener = 0x0002;
constexpr u16 kLsDav = 0x0001;

bool IsWordRegister(u16 offset) {
  switch (offset) {
    case kFifoData:
    case kFifoParam:
    case kFifoCommand:
    case kControl:
    case kChunkCounter:
    case kTransferStatus:
    case kLineStatus:
      return true;
    default:
      return false;
  }
}

}  // namespace

ExtendedBoard::ExtendedBoard(const BoardLayout& layout, Bus* cable)
    : BoardModel(layout),
      cable_(cable),
      chip_(cable, "board " + std::to_string(layout.index)),
      depth_(layout.depth),
      byte_us_(layout.byte_us) {
  chip_.WatchCommands([this](u8 command) { CommandTaken(command); });
}

void ExtendedBoard::ClearFaults() {
  halts_.clear();
  stalls_.clear();
  stalled_ = false;
}

// ---- register access ----------------------------------------------------------------

bool ExtendedBoard::Covers(u16 port) const {
  const u16 offset = static_cast<u16>(port - layout().base);
  return offset < kChipRegisters || IsWordRegister(offset) ||
         (offset >= kStrobeBase && offset < kStrobeBase + kStrobeCount);
}

bool ExtendedBoard::In8(u16 port, u8* value) {
  const u16 offset = static_cast<u16>(port - layout().base);
  if (offset < kChipRegisters) {
    Step();
    if (offset == 0) computer_byte_ = false;  // the computer takes the byte it left in the chip
    *value = chip_.Read(static_cast<u8>(offset));
    Step();
    return true;
  }
  if (offset == kLineStatus) {
    Step();
    *value = static_cast<u8>(LineStatus());
    return true;
  }
  if (IsWordRegister(offset)) {
    Note("byte read of the word register " + HexText(offset, 4));
    *value = 0xFF;
    return true;
  }
  if (offset >= kStrobeBase && offset < kStrobeBase + kStrobeCount) {
    Note("read of strobe " + HexText(offset, 4));
    *value = 0xFF;
    return true;
  }
  return false;
}

bool ExtendedBoard::Out8(u16 port, u8 value) {
  const u16 offset = static_cast<u16>(port - layout().base);
  if (offset < kChipRegisters) {
    Step();
    chip_.Write(static_cast<u8>(offset), value);
    Step();
    return true;
  }
  if (offset >= kStrobeBase && offset < kStrobeBase + kStrobeCount) {
    Strobe(static_cast<u8>(offset - kStrobeBase));
    Step();  // the engine acts on a write at once
    return true;
  }
  if (IsWordRegister(offset)) {
    Note("byte write of " + HexText(value, 2) + " to the word register " + HexText(offset, 4));
    return true;
  }
  return false;
}

bool ExtendedBoard::In16(u16 port, u16* value) {
  const u16 offset = static_cast<u16>(port - layout().base);
  if (offset < kChipRegisters || (offset >= kStrobeBase && offset < kStrobeBase + kStrobeCount)) {
    Note("word read of the byte register " + HexText(offset, 4));
    *value = 0xFFFF;
    return true;
  }
  if (!IsWordRegister(offset)) return false;
  Step();  // a read shows the engine as it stands now
  switch (offset) {
    case kFifoData:
      if (fifo_.empty()) {
        faults_.Record("FIFO read while empty");
        *value = 0;
      } else {
        *value = fifo_.front().value;
        fifo_.pop_front();
      }
      break;
    case kFifoStatus:
      *value = FifoStatus();
      break;
    case kTransferStatus:
      *value = TransferStatus();
      break;
    case kLineStatus:
      *value = LineStatus();
      break;
    default:
      Note("word read of the write-only register " + HexText(offset, 4));
      *value = 0xFFFF;
      break;
  }
  return true;
}

bool ExtendedBoard::Out16(u16 port, u16 value) {
  const u16 offset = static_cast<u16>(port - layout().base);
  if (offset < kChipRegisters || (offset >= kStrobeBase && offset < kStrobeBase + kStrobeCount)) {
    Note("word write of " + HexText(value, 4) + " to the byte register " + HexText(offset, 4));
    return true;
  }
  if (!IsWordRegister(offset)) return false;
  switch (offset) {
    case kFifoData:
      if (Full()) {
        faults_.Record("FIFO written while full: " + HexText(value, 4) + " lost");
      } else {
        fifo_.push_back({value, params_[kParamSingle] == 1});
      }
      break;
    case kFifoParam:
      if (selected_ < 0) {
        Note("parameter value " + HexText(value, 4) + " with no parameter selected");
      } else {
        params_[selected_] = value;
      }
      break;
    case kFifoCommand:
      Command(value);
      break;
    case kControl:
      control_ = value;
      break;
    case kChunkCounter:
      chunk_register_ = value;
      break;
    default:
      Note("word write of " + HexText(value, 4) + " to the read-only register " + HexText(offset, 4));
      break;
  }
  Step();
  return true;
}

void ExtendedBoard::Command(u16 value) {
  switch (value) {
    case kCmdReceivePass:
      StopTransmit();
      fifo_.clear();
      odd_ = false;
      chunk_complete_ = end_seen_ = rx_one_less_ = false;
      return;
    case kCmdClearTransmit:
      fifo_.clear();
      one_less_ = refused_held_ = halted_ = single_go_ = false;
      return;
    case kCmdReset:
      fifo_.clear();
      StopTransmit();
      StopReceive();
      one_less_ = refused_held_ = halted_ = false;
      odd_ = chunk_complete_ = end_seen_ = rx_one_less_ = false;
      return;
    case kCmdOddView:
      odd_view_ = true;
      return;
    case kCmdNormalView:
      odd_view_ = false;
      return;
    case kCmdRefresh:
      return;
    default:
      break;
  }
  const int p = value - kCmdSelect;
  if (p == kParamSingle || p == kParamTxLevel || p == kParamRxLevel || p == kParam4) {
    selected_ = p;
    return;
  }
  Note("FIFO command " + HexText(value, 4));
}

void ExtendedBoard::StopTransmit() {
  tx_started_ = false;
  single_go_ = false;
}

void ExtendedBoard::StopReceive() {
  rx_facing_ = rx_counting_ = rx_go_ = rx_holding_ = false;
  computer_byte_ = false;
  chip_.HoldHandshake(false);
}

void ExtendedBoard::Strobe(u8 k) {
  switch (k) {
    case 0:
      StopTransmit();
      StopReceive();
      stalled_ = false;
      break;
    case 1:
      if (!halted_ && !tx_started_) {
        tx_started_ = true;
        moved_in_run_ = false;
        paced_us_ = cable_->NowUs();  // a run starts with its first byte time
      }
      break;
    case 2:
      rx_facing_ = true;
      break;
    case 3:
      rx_counting_ = true;
      break;
    case 4:
      rx_go_ = false;
      rx_holding_ = true;
      computer_byte_ = false;
      break;
    case 5:
      if (!rx_go_) paced_us_ = cable_->NowUs();
      rx_go_ = true;
      rx_holding_ = false;
      computer_byte_ = (control_ & kCtlSourceDelay) == 0 && chip_.DmaInReady();
      break;
    case 6:
      single_go_ = true;
      break;
    case 7:
      halted_ = false;
      chunk_complete_ = false;
      chunk_left_ = static_cast<u16>(~chunk_register_);
      break;
    default:
      break;
  }
}

// ---- status ---------------------------------------------------------------------------

u16 ExtendedBoard::FifoStatus() {
  u16 s = 0;
  if (fifo_.empty()) s |= kStEmpty;
  if (Full()) s |= kStTxFull | kStRxFull;
  const u32 free_words = depth_ - static_cast<u32>(fifo_.size());
  if (free_words <= params_[kParamTxLevel]) s |= kStTxLevel;
  if (free_words <= params_[kParamRxLevel]) s |= kStRxLevel;
  if (odd_) s |= kStOdd;
  if (odd_view_) {
    s = static_cast<u16>((s & 0xFF00) | odd_byte_);
    odd_ = false;  // the read takes the odd byte
  }
  return s;
}

u16 ExtendedBoard::TransferStatus() const {
  u16 t = 0;
  if (halted_) t |= kTsHalt;
  if (one_less_) t |= kTsOneLess;
  if (tx_started_) t |= kTsWait;
  if (!fifo_.empty()) t |= kTsHolding;
  if (refused_held_) t |= kTsRefused;
  if (chip_.OutputOnBus()) t |= kTsOnBus;
  if (!chip_.OutputHeld()) t |= kTsChipEmpty;
  if (chunk_complete_) t |= kTsChunk;
  if (end_seen_) t |= kTsEnd;
  if (rx_go_ && OtherTalker()) t |= kTsReceiving;
  if (rx_one_less_) t |= kTsRxOneLess;
  return t;
}

u16 ExtendedBoard::LineStatus() const {
  return static_cast<u16>(kLsId | (ListenerPresent() ? kLsListener : 0) | (chip_.OutputOnBus() ? kLsDav : 0));
}

bool ExtendedBoard::ListenerPresent() const { return cable_->AnyListener(&chip_); }

bool ExtendedBoard::OtherTalker() const {
  for (const Party* p : cable_->parties()) {
    if (p != &chip_ && p->TalkerActive()) return true;
  }
  return false;
}

// ---- the engine -----------------------------------------------------------------------

bool ExtendedBoard::Pace() {
  const u64 now = cable_->NowUs();
  const u64 burst = static_cast<u64>(kBurstBytes) * byte_us_;
  if (paced_us_ + burst < now) paced_us_ = now - burst;
  if (paced_us_ + byte_us_ > now) return false;
  paced_us_ += byte_us_;
  return true;
}

void ExtendedBoard::Step() {
  // An idle engine leaves the bus to the chip's own accesses.
  if (!tx_started_ && !rx_go_ && !rx_holding_) return;
  cable_->Service();
  StepTransmit();
  StepReceive();
  if (rx_go_ && chip_.controller() && cable_->atn()) rx_one_less_ = true;  // the board took control
}

void ExtendedBoard::StepTransmit() {
  while (tx_started_ && !halted_ && !stalled_ && !fifo_.empty() && chip_.DmaOutReady() && ListenerPresent()) {
    const Word head = fifo_.front();
    if (head.single && !single_go_) break;
    if (stalls_.erase(taken_) != 0) {
      stalled_ = true;
      break;
    }
    if (!Pace()) break;
    const u8 byte = static_cast<u8>(one_less_ ? head.value >> 8 : head.value);
    if (head.single || one_less_) {
      fifo_.pop_front();
      one_less_ = false;
    } else {
      one_less_ = true;
    }
    if (head.single) single_go_ = false;
    if (halts_.erase(taken_++) != 0) {
      // The listener refuses the byte: it has left the FIFO and is held.
      refused_held_ = true;
      halted_ = true;
      tx_started_ = false;
      break;
    }
    moved_in_run_ = !head.single;
    chip_.DmaWrite(byte, (control_ & kCtlNoEoi) == 0 && fifo_.empty());
  }
  if (tx_started_ && (control_ & kCtlSourceDelay) && moved_in_run_ && fifo_.empty() && !chip_.OutputHeld()) {
    tx_started_ = false;  // the run ends by itself
  }
}

bool ExtendedBoard::RxCanTake() const {
  return rx_facing_ && rx_counting_ && rx_go_ && !stalled_ && !chunk_complete_ && !end_seen_ &&
         chunk_left_ > 0 && !Full();
}

void ExtendedBoard::StepReceive() {
  if (!rx_go_) {
    chip_.HoldHandshake(rx_holding_);
    return;
  }
  for (;;) {
    const bool can = RxCanTake();
    chip_.HoldHandshake(!can && !computer_byte_);
    if (!can || computer_byte_ || !chip_.DmaInReady()) break;
    if (stalls_.erase(taken_) != 0) {
      stalled_ = true;
      continue;
    }
    if (!Pace()) break;
    TakeFromChip();
    chip_.HoldHandshake(!RxCanTake());
    cable_->Service();  // the talker's next byte
  }
}

void ExtendedBoard::TakeFromChip() {
  ++taken_;
  bool end = false;
  PackByte(chip_.DmaRead(&end));
  if (--chunk_left_ == 0) chunk_complete_ = true;
  if (end) end_seen_ = true;
}

// Another controller's command during a receive: a data byte the chip
// holds was the engine's first, then the command's hand-shake counts one
// byte in the level, as a data byte's would be; as a word's high half it
// leaves the odd byte's value in the odd view.
void ExtendedBoard::CommandTaken(u8 command) {
  if (!rx_go_ || rx_one_less_) return;
  if (!computer_byte_ && RxCanTake() && chip_.DmaInReady()) TakeFromChip();
  if (!RxCanTake()) return;
  rx_one_less_ = true;
  PackByte(command);
}

// Bytes pair into FIFO words, the first as the low half.
void ExtendedBoard::PackByte(u8 byte) {
  if (odd_) {
    fifo_.push_back({static_cast<u16>(odd_byte_ | byte << 8), false});
    odd_ = false;
  } else {
    odd_byte_ = byte;
    odd_ = true;
  }
}

// ---- reports --------------------------------------------------------------------------

std::vector<std::string> ExtendedBoard::Unhandled() const {
  std::vector<std::string> lines = chip_.unhandled();
  lines.insert(lines.end(), unhandled_.lines().begin(), unhandled_.lines().end());
  // A word lost to overrun or underrun is a fault of whoever drove the FIFO.
  lines.insert(lines.end(), faults_.lines().begin(), faults_.lines().end());
  return lines;
}

std::string ExtendedBoard::Report() const {
  char text[240];
  std::snprintf(text, sizeof text,
                "board %d: extension block, FIFO %zu of %u words%s%s%s%s, control word %04X (source delay %04X, %s)\n",
                layout().index, fifo_.size(), static_cast<unsigned>(depth_), tx_started_ ? ", sending" : "",
                halted_ ? ", halted" : "", rx_go_ ? ", receiving" : "", stalled_ ? ", stalled" : "", control_,
                control_ & kCtlDelayBits, (control_ & kCtlSourceDelay) ? "on" : "off");
  return chip_.Report() + text;
}

}  // namespace gpbus::sim
