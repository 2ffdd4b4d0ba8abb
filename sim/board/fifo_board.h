// A FIFO board: the controller chip's variant with a byte FIFO between the
// computer and the chip, which the port driver fills and empties in blocks.
//
// Layouts. At power-up the chip's registers lie at every second port
// (register n at base + 2n), so offset 6, the serial poll status, reads
// back what was written there. The page-in command (0x53) written at
// offset 5 pages the block registers in, and the reset-layout block
// command (0x20 at 0x1C) then moves the chip to the layout of its register
// map, register n at base + n. Board initialisation's layout sequence does
// both. In that layout:
//
//   paged out (0x52 at 5 or 0x0A): offsets 0 to 7 are the chip's registers;
//   paged in (0x53 at 5 or 0x0A): the block registers below, the chip's
//     own at 0, 1, 3, 5 and 7, and offset 6 reads the serial poll status.
//   0x05 and 0x0A both take the variant's commands (0x51 receive armed,
//   0x52 page out, 0x53 page in, 0x55 END seen, 0x57 no listener seen)
//   and pass every other value to the chip's auxiliary mode register.
//
// Block registers: 0x02 read the block status (0x04 a byte found no
// listener, 0x10 a byte went or came with END; cleared by reading), write
// its mask (0); 0x04 a second status (reads 0) and mask (0); the byte
// counter at 0x14, 0x16, 0x09, 0x0B (bits 0-7 to 24-31), loaded with minus
// the count and counting up to 0 with every byte; 0x0D block mode (0x01
// through the FIFO, 0x20 with it clears a failed transfer); 0x10 block
// configuration (0x41 transmit, 0x49 transmit with the auxiliary command
// at 0x1A before the last byte, 0x61 receive); 0x1A that auxiliary
// command; 0x1B bit 0x08, a byte waits in the chip's data-in register;
// 0x1C commands (0x04 go, 0x08 stop, 0x10 empty the FIFO, 0x20 reset the
// layout); 0x1F bit 0x20, a listener other than the board answers.
//
// The engine moves bytes between the FIFO and the chip on the chip's DMA
// requests, from go until stop: it writes the chip's data-out register
// when the chip takes a byte and reads its data-in register when one
// waits. It stops when the counter reaches 0, after a byte that came with
// END (receive) and when a byte found no listener (transmit). Receiving,
// it holds the hand-shake off after its last byte, so that the byte after
// it waits on the bus until the finish-hand-shake command and comes by
// programmed input.
//
// The port driver reaches the FIFO through the driver's side below, as a
// real driver reaches it through the board's ports; the faults are the
// board's and the driver's.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "access_log.h"
#include "board/board_model.h"

namespace gpbus::sim {

// Faults injected into a FIFO board and the driver's requests for it. Byte
// numbers count from 0, the FIFO's bytes of one block (from go) only.
struct FifoFaults {
  static constexpr u32 kNever = 0xFFFFFFFF;
  u32 stall_after = kNever;     // the engine moves no byte after this many
  u32 no_listener_at = kNever;  // transmit: this byte finds no listener
  u32 end_at = kNever;          // receive: this byte comes with END
  u32 reject_after = kNever;    // the driver serves this many block requests, then rejects each
};

class FifoBoard final : public BoardModel {
 public:
  static constexpr u32 kFifoBytes = 256;

  FifoBoard(const BoardLayout& layout, Bus* cable);

  bool In8(u16 port, u8* value) override;
  bool Out8(u16 port, u8 value) override;
  bool Covers(u16 port) const override;
  void SetSystemController(bool on) override { chip_.SetSystemController(on); }
  Chip7210* chip() override { return &chip_; }
  std::string Report() const override;
  std::vector<std::string> Unhandled() const override;
  std::vector<std::string> Unmapped() const override { return chip_.unmapped(); }

  // ---- state, for tests and reports
  bool plain_layout() const { return plain_layout_; }
  bool paged_in() const { return paged_in_; }
  std::size_t fifo_level() const { return fifo_.size(); }

  // ---- faults (setting them starts the count of served requests afresh)
  void SetFaults(const FifoFaults& faults);
  const FifoFaults& faults() const { return faults_; }

  // ---- the driver's side
  // Bytes the FIFO can take now.
  u32 FifoRoom() const;
  bool FifoEmpty() const { return fifo_.empty(); }
  void FifoPut(u8 byte);
  // The next received byte and whether it came with END; false when none waits.
  bool FifoTake(u8* byte, bool* end);
  // Moves the bus and the engine on; true when the engine moved a byte.
  bool Run();
  // Lets time pass for a driver waiting on the board.
  void Wait(u64 us) { cable_->clock().Pass(us); }
  // Transmit: the whole count is out and the chip holds no byte of it.
  bool TransmitComplete() const;
  // Transmit: the engine stopped on a byte that found no listener.
  bool NoListener() const { return no_listener_; }
  // True when the driver is to reject this block request (a fault).
  bool RejectRequest();
  // The driver learns of END by reading the block status, which clears its
  // END bit: from then on only the request's carry keeps it.
  void TakeEndStatus();

 private:
  struct Entry {
    u8 value;
    bool end;
  };

  bool PowerUpIn(u16 offset, u8* value);
  bool PowerUpOut(u16 offset, u8 value);
  bool PlainIn(u16 offset, u8* value);
  bool PlainOut(u16 offset, u8 value);
  // A value for an auxiliary mode register (offset 5 or 0x0A, or the
  // power-up layout's register 5): the variant's commands, else the chip's.
  void Auxiliary(u8 value);
  void BlockCommand(u8 value);
  bool Pump();
  bool PumpTransmit();
  bool PumpReceive();
  bool Transmitting() const { return (config_ & kConfigReceiveBit) == 0; }
  void Note(const std::string& what) { unhandled_.Record(what); }

  static constexpr u8 kConfigReceiveBit = 0x20;

  Bus* cable_;
  Chip7210 chip_;
  bool plain_layout_ = false;
  bool paged_in_ = false;
  u8 aux_a_ = 0;  // the last auxiliary register A value, for its end-of-string bits
  u8 mode_ = 0;
  u8 config_ = 0;
  u8 last_aux_ = 0;
  u8 block_status_ = 0;
  u32 counter_ = 0;
  bool running_ = false;
  bool armed_ = false;  // 0x51: the FIFO takes the bytes that follow
  bool no_listener_ = false;
  bool ended_ = false;
  u32 block_bytes_ = 0;  // bytes the engine moved since go
  std::deque<Entry> fifo_;
  FifoFaults faults_;
  u32 requests_served_ = 0;
  AccessLog unhandled_;
};

}  // namespace gpbus::sim
