// A simulated bench: boards on a bus with instruments, and the port driver
// that serves the library's device requests for them.
//
// Bench file (one item a line, '#' starts a comment):
//   board <index> plain port=<base> [step=<n>] [reported=yes|no]
//   instrument <kind> <address> [key=value ...]
// An address below 100 is a primary address; 100 or more is
// primary * 100 + secondary. The kinds and their options are those of
// MakeInstrument. A board with reported=no is one the driver serves but
// does not list (configured through ZAN488.INI).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "chip7210/chip7210.h"
#include "instruments/device_party.h"

namespace gpbus::sim {

struct BoardLayout {
  int index = 0;
  std::string kind = "plain";
  u16 base = 0;
  u16 step = 1;
  bool reported = true;
};

struct InstrumentLayout {
  std::string kind;
  int address = 0;
  std::map<std::string, std::string> options;
};

struct BenchLayout {
  std::vector<BoardLayout> boards;
  std::vector<InstrumentLayout> instruments;
};

// Reads a bench file's text; false with a message naming the line on error.
bool ParseBench(const std::string& text, BenchLayout* layout, std::string* error);
// Board 0, a plain board at 0x2B8; a meter at 5, a block device at 7 and a
// silent device at 9.
BenchLayout DefaultBench();

class Bench {
 public:
  // Fails (error set, ok() false) when an instrument cannot be made.
  Bench(const BenchLayout& layout, Clock* clock);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // One device request of the port driver, as the library sends it.
  bool Request(u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned);

  Bus& bus() { return bus_; }
  Chip7210* chip(int board);
  DeviceParty* instrument(int address);
  // What the boards and instruments are doing now, for people and tests.
  std::string Report() const;

  // Raw port access, as an I/O bus would: 0xFF where no register answers.
  u8 In8(u16 port);
  void Out8(u16 port, u8 value);

 private:
  struct Board {
    BoardLayout layout;
    std::unique_ptr<Chip7210> chip;
  };

  Board* BoardAt(int index);
  Board* Decode(u16 port, u8* reg);
  u16 DriverBase(u32 index);

  Bus bus_;
  std::vector<Board> boards_;
  std::vector<std::unique_ptr<DeviceParty>> instruments_;
  std::string error_;
};

}  // namespace gpbus::sim
