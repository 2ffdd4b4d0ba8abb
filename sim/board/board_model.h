// One simulated board at its port base: the registers it answers at and its
// system-controller setting. One model per kind (plain_board.h,
// fifo_board.h, extended_board.h); the port driver reaches a FIFO board's
// FIFO through that board's own driver side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/bench_file.h"
#include "bus/bus.h"
#include "chip7210/chip7210.h"

namespace gpbus::sim {

class BoardModel {
 public:
  explicit BoardModel(const BoardLayout& layout) : layout_(layout) {}
  virtual ~BoardModel() = default;
  BoardModel(const BoardModel&) = delete;
  BoardModel& operator=(const BoardModel&) = delete;

  const BoardLayout& layout() const { return layout_; }

  // A byte cycle at port: false when no register of this board is there.
  virtual bool In8(u16 port, u8* value) = 0;
  virtual bool Out8(u16 port, u8 value) = 0;
  // A word cycle: true only for a true 16-bit register; an eight-bit board
  // leaves the word to the I/O bus, which makes two byte cycles of it.
  virtual bool In16(u16, u16*) { return false; }
  virtual bool Out16(u16, u16) { return false; }
  // Every port a cycle of either width may reach a register of this board
  // at, in any of its modes: the bench keeps one access at a time on the
  // boards whose ports a request touches.
  virtual bool Covers(u16 port) const = 0;

  // The driver's controller request: the board becomes system controller or not.
  virtual void SetSystemController(bool on) = 0;
  virtual Chip7210* chip() = 0;

  virtual std::string Report() const = 0;
  // What the board's devices met and do not handle.
  virtual std::vector<std::string> Unhandled() const = 0;
  // Writes that reached no register of the board's devices and that the
  // board ignores, as a real one would.
  virtual std::vector<std::string> Unmapped() const = 0;

 private:
  BoardLayout layout_;
};

// A board of the layout's kind with its chip on cable; null for a kind
// that has no model.
std::unique_ptr<BoardModel> MakeBoard(const BoardLayout& layout, Bus* cable);
// The kinds of board MakeBoard makes, as the bench file names them.
bool KnownBoardKind(const std::string& kind);
std::string KnownBoardKinds();  // "plain, fifo", for messages

}  // namespace gpbus::sim
