// The port driver's device-control interface as the simulated driver reads
// it: the ten control codes and the records they carry, all little-endian.
// Written from the driver's interface, independently of the library's own
// copy, so that a wrong code or offset on either side fails a test.
#pragma once

#include <cstddef>
#include <type_traits>

#include "sim_types.h"

namespace gpbus::sim::driver {

// A record of the driver's requests has the same bytes from a 32-bit and a
// 64-bit program: fixed-width fields, no padding (with the size and every
// offset checked beside each record).
template <typename Record>
constexpr bool FixedRecord() {
  return std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record> && alignof(Record) <= 4;
}

// Control codes.
constexpr u32 kPortIn8 = 0x9C406800;     // PortRecord -> 1 byte
constexpr u32 kPortIn16 = 0x9C406804;    // PortRecord -> 2 bytes
constexpr u32 kPortOut8 = 0x9C40A840;    // PortRecord with the byte -> nothing
constexpr u32 kPortOut16 = 0x9C40A844;   // PortRecord with the word -> nothing
constexpr u32 kBoardBase = 0x9C406C00;   // BoardListRecord -> BoardListRecord, base port
constexpr u32 kBoardId = 0x9C406C04;     // BoardListRecord -> BoardListRecord, board id
constexpr u32 kController = 0x9C40B000;  // ControllerRecord -> nothing
constexpr u32 kReadByte = 0x9C40680C;    // PortRecord -> ReadByteAnswer
constexpr u32 kBlockWrite = 0x9C40B004;  // FifoBlockRecord -> FifoBlockRecord
constexpr u32 kBlockRead = 0x9C407008;   // FifoBlockRecord -> FifoBlockRecord

// One register access: the caller's board and the port relative to that
// board's base.
struct PortRecord {
  u32 board;
  i32 offset;
  u32 value;  // writes: the byte or word; the single-byte read: the flags word
};
static_assert(FixedRecord<PortRecord>() && sizeof(PortRecord) == 12);
static_assert(offsetof(PortRecord, board) == 0x0 && offsetof(PortRecord, offset) == 0x4 &&
              offsetof(PortRecord, value) == 0x8);

// The board list: the board asked about in, the answer at +8.
struct BoardListRecord {
  u32 board;
  u32 reserved;
  u16 answer;  // base port (0: none), or board id (kNoBoardId: none)
  u16 reserved2;
};
static_assert(FixedRecord<BoardListRecord>() && sizeof(BoardListRecord) == 12);
static_assert(offsetof(BoardListRecord, board) == 0x0 && offsetof(BoardListRecord, answer) == 0x8);
constexpr u16 kNoBoardId = 0xFFFF;

// Sent when a board is initialised.
struct ControllerRecord {
  u32 board;
  u32 reserved;
  u16 system_controller;  // 1: the board becomes system controller
  u16 reserved2;
};
static_assert(FixedRecord<ControllerRecord>() && sizeof(ControllerRecord) == 12);
static_assert(offsetof(ControllerRecord, board) == 0x0 &&
              offsetof(ControllerRecord, system_controller) == 0x8);

// The single-byte read's answer: the word at +8 holds the new flags word in
// bits 0-15, the interrupt-status-1 bits in 16-23 and the data byte in 24-31.
struct ReadByteAnswer {
  u32 board;
  u32 reserved;
  u32 word;
};
static_assert(FixedRecord<ReadByteAnswer>() && sizeof(ReadByteAnswer) == 12);
static_assert(offsetof(ReadByteAnswer, word) == 0x8);
constexpr u32 kReadByteFlagsMask = 0x0000FFFF;
constexpr u32 kReadByteStatusShift = 16;
constexpr u32 kReadByteDataShift = 24;

// The FIFO board's block write and block read record, in and out.
struct FifoBlockRecord {
  u32 remaining;  // bytes still to move
  u32 moved;      // out: bytes moved by this request
  u16 port;       // the board's base port
  u8 carry;       // receive status carried between requests
  u8 done;        // out: nonzero when the transfer is finished
  u8 data[256];
};
static_assert(FixedRecord<FifoBlockRecord>() && sizeof(FifoBlockRecord) == 268);
static_assert(offsetof(FifoBlockRecord, remaining) == 0x0 && offsetof(FifoBlockRecord, moved) == 0x4 &&
              offsetof(FifoBlockRecord, port) == 0x8 && offsetof(FifoBlockRecord, carry) == 0xA &&
              offsetof(FifoBlockRecord, done) == 0xB && offsetof(FifoBlockRecord, data) == 0xC);
constexpr u8 kCarryEndSeen = 0x10;

// The codes by name, for messages and tests.
struct CodeName {
  u32 code;
  const char* name;
};
constexpr CodeName kCodes[] = {
    {kPortIn8, "port in 8"},        {kPortIn16, "port in 16"},  {kPortOut8, "port out 8"},
    {kPortOut16, "port out 16"},    {kBoardBase, "board base"}, {kBoardId, "board id"},
    {kController, "controller"},    {kReadByte, "single-byte read"},
    {kBlockWrite, "block write"},   {kBlockRead, "block read"},
};

}  // namespace gpbus::sim::driver
