// An extended board: the controller chip at spacing 1 (register n at
// base + n, whatever spacing the library is told), and the extension
// register block with a 16-bit FIFO and a transfer engine between the
// computer and the chip. Its registers, at fixed offsets from the base:
//
//   0x0000-0x0007  byte       the controller chip's registers
//   0x1000         word r/w   FIFO data: a written word is queued to send,
//                             a read takes the oldest received word
//   0x1004         word w     the value of the parameter last selected
//   0x1006         word w     FIFO command (below)
//   0x1006         word r     FIFO status (below)
//   0x2000         word w     control word
//   0x2002         word w     chunk counter register: NOT the chunk length
//   0x2004         word r     transfer status (below)
//   0x2006         word r     line status; its byte read (the probe's) gives
//                             the same low byte
//   0x3000+k       byte w     strobe k (k = 0 to 7): the write acts, the
//                             value does not matter
//
// The word registers are true 16-bit registers: a word access is one
// cycle (split into two byte cycles it would pop the FIFO twice). A byte
// access to any of them but 0x2006, a word access to a strobe or the chip,
// and reading a strobe are recorded as unhandled.
//
// The FIFO: one FIFO of depth words (2 to 1024) used by
// the transmit or the receive engine. A word written while it is full, or
// read while it is empty, is lost; faults() records it.
//
// FIFO commands (0x1006):
//   0x0001  receive pass start: FIFO and odd byte dropped, END and chunk
//           complete cleared, the transmit engine stopped
//   0x0002  clear the transmit side: FIFO dropped, the refused byte and
//           "one byte less" dropped, the halt cleared
//   0x0007  reset: FIFO dropped, both engines stopped and cleared
//   0x0100+p  select parameter p (0, 1, 3, 4) for the next write to 0x1004
//   0x0700  the low byte of the next status reads is the odd received byte;
//           such a read takes it
//   0x0701  status reads as usual
//   0x0800  refresh the status (the model's status is always current)
//
// Parameters: 0 = 1: every word written from then on carries one byte, its
// low half, which waits at the FIFO's head for strobe 6 (0 = 0: both
// bytes, low first). 1: transmit level threshold. 3: receive level
// threshold. 4: kept, no effect.
//
// FIFO status (0x1006):
//   0x0010  the FIFO is empty              0x1000, 0x0040  the FIFO is full
//   0x2000  free words <= parameter 1      0x0080  free words <= parameter 3
//   0x0100  an odd received byte waits (the low half of a word to come)
// With these a binary search over parameter 1 or 3 finds the words held
// exactly, at any depth (the halving search from half the depth only at a
// power of two).
//
// Control word (0x2000): bit 0x2000 clear: the byte after which the FIFO is
// empty goes with EOI. Bit 0x0200 (source-delay mode): a transmit run of
// two-byte words ends by itself once the FIFO has run dry and the chip has
// sent its last byte (a one-byte word's run goes on until strobe 0); the
// receive engine takes every byte, also one already waiting in the chip.
// The other bits are kept.
//
// Strobes:
//   0  stop: both engines stop, a stall ends, the hand-shake is the chip's
//   1  transmit start: the engine moves bytes from the FIFO to the chip
//      (ignored while halted)
//   2  receive: the FIFO faces the chip's data in
//   3  receive: the chunk counter counts
//   4  receive stop: the engine stops taking bytes and goes on holding the
//      talker off (the transmit side is untouched)
//   5  receive go: the engine takes the data bytes that come in; without
//      source-delay mode a byte already waiting in the chip is the
//      computer's, and the engine takes the bytes after it
//   6  transmit: the one-byte word at the FIFO's head may go
//   7  clear: the halt and chunk complete cleared, the chunk counter loaded
//      from its register
//
// Transmit: while started, the engine hands the chip the head word's low
// byte, then its high byte, one byte at a time as the chip takes them, and
// only while a listener is on the cable. After the low byte "one byte
// less" is set; the word leaves the FIFO with its high byte. A halt is the
// listener refusing the byte on offer: that byte has already left the
// FIFO and is held, so the bytes not sent are 2 x words held - (one byte
// less) + 1. The halt stops the engine.
//
// Receive: with strobes 2, 3 and 5 given, the engine takes each data byte
// the chip receives, pairs them into words, low byte first (an odd byte
// waits for its partner), and counts them against the chunk counter. After
// the chunk's last byte it sets chunk complete and takes no more until
// strobe 7; after a byte with END it takes no more until the next pass. It
// holds the talker off while it takes nothing (the FIFO full included), so
// a byte beyond the block stays with the talker.
//
// Transfer status (0x2004):
//   0x8000  halt                  0x4000  one byte less
//   0x2000  wait: transmit started and not stopped
//   0x1000  the FIFO holds words  0x0800  a refused byte is held
//   0x0200  the chip's byte is on the bus (DAV)
//   0x0100  the chip holds no output byte
//   0x0010  chunk complete        0x0008  END received
//   0x0002  receiving: strobe 5 given and another party is talker
//   0x0001  one byte less on receive. The first command byte of another
//           controller that comes while the engine takes bytes goes
//           through the engine's hand-shake too: it is counted in the
//           level as a byte (the odd byte's partner, or an odd byte of its
//           own; not in the chunk), which is then one more than the data,
//           and the bit is set. The board's own ATN (take control) while
//           strobe 5 holds sets it with nothing counted. A receive pass
//           start clears it.
// So a finished transmit reads 0x2100 (started, everything out), or, in
// source-delay mode, neither halt nor wait.
//
// Line status (0x2006): 0x0040 the block's identification, 0x0002 a
// listener is on the cable, 0x0001 the chip's byte is on the bus.
//
// The engine moves at most one byte per byte_us microseconds, the first one
// byte time after strobe 1 (receive: 5), in bursts of up to kBurstBytes,
// and only while the computer accesses the board.
//
// Faults to inject, each once, numbered by the bytes the engine takes from
// the FIFO (transmit) or the chip (receive), counting from 0 at the call:
// HaltAt (transmit: that byte is refused) and StallAt (the engine moves
// nothing from that byte on, still "started", until strobe 0).
#pragma once

#include <deque>
#include <set>

#include "board/board_model.h"

namespace gpbus::sim {

class ExtendedBoard final : public BoardModel {
 public:
  static constexpr u32 kBurstBytes = 8;

  ExtendedBoard(const BoardLayout& layout, Bus* cable);

  bool In8(u16 port, u8* value) override;
  bool Out8(u16 port, u8 value) override;
  bool In16(u16 port, u16* value) override;
  bool Out16(u16 port, u16 value) override;
  bool Covers(u16 port) const override;
  void SetSystemController(bool on) override { chip_.SetSystemController(on); }
  Chip7210* chip() override { return &chip_; }
  std::string Report() const override;
  std::vector<std::string> Unhandled() const override;
  std::vector<std::string> Unmapped() const override { return chip_.unmapped(); }

  // ---- fault injection
  void HaltAt(u64 byte) { halts_.insert(taken_ + byte); }
  void StallAt(u64 byte) { stalls_.insert(taken_ + byte); }
  void ClearFaults();
  // The engine's time per byte from now on.
  void SetByteTime(u32 us) { byte_us_ = us; }

  // ---- state, for tests
  u16 depth() const { return depth_; }
  std::size_t words_held() const { return fifo_.size(); }
  u16 control() const { return control_; }
  // Words lost to writes while full or reads while empty.
  const std::vector<std::string>& faults() const { return faults_.lines(); }

 private:
  struct Word {
    u16 value;
    bool single;  // carries one byte, its low half
  };

  void Step();
  void StepTransmit();
  void StepReceive();
  void TakeFromChip();
  void CommandTaken(u8 command);
  void PackByte(u8 byte);
  bool Pace();
  bool ListenerPresent() const;
  bool OtherTalker() const;
  bool RxCanTake() const;
  bool Full() const { return fifo_.size() >= depth_; }

  u16 FifoStatus();
  u16 TransferStatus() const;
  u16 LineStatus() const;
  void Command(u16 value);
  void Strobe(u8 k);
  void StopTransmit();
  void StopReceive();
  void Note(const std::string& what) { unhandled_.Record(what); }

  Bus* cable_;
  Chip7210 chip_;
  u16 depth_;
  u32 byte_us_;

  std::deque<Word> fifo_;
  u16 params_[5] = {0, 0, 0, 0, 0};
  int selected_ = -1;
  bool odd_view_ = false;
  u16 control_ = 0;
  u16 chunk_register_ = 0xFFFF;

  // transmit
  bool tx_started_ = false;
  bool halted_ = false;
  bool one_less_ = false;
  bool single_go_ = false;
  bool refused_held_ = false;
  bool moved_in_run_ = false;  // a word's byte went out since strobe 1

  // receive
  bool rx_facing_ = false;   // strobe 2
  bool rx_counting_ = false; // strobe 3
  bool rx_go_ = false;       // strobe 5
  bool rx_holding_ = false;  // strobe 4: stopped, the talker still held off
  bool computer_byte_ = false;
  bool chunk_complete_ = false;
  bool end_seen_ = false;
  u16 chunk_left_ = 0;
  bool odd_ = false;
  u8 odd_byte_ = 0;
  bool rx_one_less_ = false;

  // faults
  u64 taken_ = 0;  // bytes the engine has taken, both directions
  std::set<u64> halts_;
  std::set<u64> stalls_;
  bool stalled_ = false;

  u64 paced_us_ = 0;  // the engine's time: one byte_us per byte moved
  AccessLog unhandled_;
  AccessLog faults_;
};

}  // namespace gpbus::sim
