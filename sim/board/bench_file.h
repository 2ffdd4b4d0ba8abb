// The bench file: which boards exist and which instruments sit on which
// cable, one item a line ('#' starts a comment):
//
//   board <index> plain|fifo|extended port=<base> [step=<n>] [depth=<words>]
//         [byte_us=<n>] [reported=yes|no] [cable=<board>]
//   instrument <kind> <address> [board=<board>] [key=value ...]
//   device <address> [board=<board>]
//     <item> ...      (the lines of board/device_items.h, up to the next
//                      board, instrument or device line)
//
// Each board has its own cable (its own bus), as each real board has its
// own. cable=N puts the board's chip on board N's cable instead, for a
// bench where one board is the other's device; board N must be on the
// bench with a cable of its own. An instrument sits on board 0's cable
// unless board=N puts it on board N's. An address below 100 is a primary
// address; 100 or more is primary * 100 + secondary. The kinds and their
// options are those of MakeInstrument. A board with reported=no is one the
// driver serves but does not list (configured through ZAN488.INI).
//
// A plain board is the controller chip alone, its register n at base + n *
// step. A FIFO board (board/fifo_board.h) and an extended board
// (board/extended_board.h) have their registers at fixed offsets, so they
// take no step; depth= is the extended board's FIFO depth in words, 2 to
// 1024 (64 unless given), and byte_us= the time its
// engine takes per byte, 1 to 1000 microseconds (1 unless given).
//
// A device is an instrument the file describes itself, item by item
// (instruments/user_device.h); docs/bench-files.md has the whole format.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "instruments/user_device.h"
#include "sim_types.h"

namespace gpbus::sim {

struct BoardLayout {
  int index = 0;
  std::string kind = "plain";
  u16 base = 0;
  u16 step = 1;
  bool reported = true;
  int cable = -1;  // the board whose cable this board's chip is on; -1: its own
  int line = 0;  // where the bench file gives it; 0: made in code
  // extended boards
  u16 depth = 64;   // words the FIFO holds
  u32 byte_us = 1;  // the engine's time per byte
};

struct InstrumentLayout {
  std::string kind;
  int address = 0;
  std::map<std::string, std::string> options;
  int board = 0;  // the board on whose cable it sits
  int line = 0;
};

struct DeviceLayout {
  int address = 0;
  int board = 0;
  int line = 0;
  DeviceDescription description;
};

struct BenchLayout {
  std::vector<BoardLayout> boards;
  std::vector<InstrumentLayout> instruments;
  std::vector<DeviceLayout> devices;
};

// Reads a bench file's text; false with "line N: problem" on error.
bool ParseBench(const std::string& text, BenchLayout* layout, std::string* error);
// Reads the bench file at path; false with "path:N: problem" (or why it
// cannot be read) on error.
bool LoadBenchFile(const std::string& path, BenchLayout* layout, std::string* error);
// Checks what a line alone cannot: boards given twice, cables and boards
// that name a board not on the bench. False with a message on error, led
// by "line N: " for an item read from a file.
bool CheckLayout(const BenchLayout& layout, std::string* error);
// Board 0, a plain board at 0x2B8; a meter at 5, a block device at 7 and a
// silent device at 9.
BenchLayout DefaultBench();

// The cable a board's chip is on (its own index, or the one it joins).
int CableOf(const BoardLayout& board);

}  // namespace gpbus::sim
