// The port driver's requests: control codes and the records they carry.
// Shared by the library and by the simulated driver that answers them.
#pragma once

#include <cstddef>
#include <type_traits>

#include "types.h"

namespace gpbus {

constexpr char kPortDeviceName[] = "\\\\.\\ZanPortDev";

// Control codes of the port driver.
constexpr u32 kCodePortIn8 = 0x9C406800;      // PortRecord -> 1 byte
constexpr u32 kCodePortIn16 = 0x9C406804;     // PortRecord -> 2 bytes
constexpr u32 kCodePortOut8 = 0x9C40A840;     // PortRecord with the byte -> nothing
constexpr u32 kCodePortOut16 = 0x9C40A844;    // PortRecord with the word -> nothing
constexpr u32 kCodeBoardBase = 0x9C406C00;    // 12 bytes, board first -> u16 base port at +8
constexpr u32 kCodeBoardId = 0x9C406C04;      // 12 bytes, board first -> u16 id at +8
constexpr u32 kCodeController = 0x9C40B000;   // ControllerRecord -> nothing
constexpr u32 kCodeReadByte = 0x9C40680C;     // PortRecord -> 12 bytes, result word at +8
constexpr u32 kCodeBlockWrite = 0x9C40B004;   // FifoBlockRecord in and out
constexpr u32 kCodeBlockRead = 0x9C407008;    // FifoBlockRecord in and out

constexpr u16 kNoDriverBoard = 0xFFFF;  // board id the driver reports for an unknown board

// Every record is the same bytes from a 32-bit and from a 64-bit program,
// to the one driver both talk to: fixed-width fields only (no pointer, no
// long, whose sizes differ between the two or between systems), no padding,
// each field at its place. FixedLayout checks what a field list cannot.
template <typename Record>
constexpr bool FixedLayout() {
  return std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record> && alignof(Record) <= 4;
}

// One register access: board is the caller's current board, offset the port
// relative to that board's base.
struct PortRecord {
  u32 board;
  i32 offset;
  u32 value;  // writes only: the byte or word
};
static_assert(FixedLayout<PortRecord>() && sizeof(PortRecord) == 12);
static_assert(offsetof(PortRecord, board) == 0 && offsetof(PortRecord, offset) == 4 &&
              offsetof(PortRecord, value) == 8);

// The board-list requests' record: the board in, the answer at +8.
struct BoardQueryRecord {
  u32 board;
  u32 reserved;
  u16 answer;  // base port, or driver id
  u16 reserved2;
};
static_assert(FixedLayout<BoardQueryRecord>() && sizeof(BoardQueryRecord) == 12);
static_assert(offsetof(BoardQueryRecord, board) == 0 && offsetof(BoardQueryRecord, reserved) == 4 &&
              offsetof(BoardQueryRecord, answer) == 8 && offsetof(BoardQueryRecord, reserved2) == 10);

// The controller request sent when a board is initialised.
struct ControllerRecord {
  u32 board;
  u32 reserved;
  u16 system_controller;  // 1 when the board becomes system controller
  u16 reserved2;
};
static_assert(FixedLayout<ControllerRecord>() && sizeof(ControllerRecord) == 12);
static_assert(offsetof(ControllerRecord, board) == 0 && offsetof(ControllerRecord, reserved) == 4 &&
              offsetof(ControllerRecord, system_controller) == 8 && offsetof(ControllerRecord, reserved2) == 10);

// The single-byte read's answer word at +8: the new flags word, the
// interrupt-status-1 bits and the data byte.
constexpr u32 kReadByteFlagsMask = 0x0000FFFF;
constexpr u32 kReadByteStatusShift = 16;
constexpr u32 kReadByteDataShift = 24;

// The FIFO board's block write and block read record.
struct FifoBlockRecord {
  u32 remaining;  // bytes still to move
  u32 moved;      // out: bytes moved by this request
  u16 port;       // the board's base port
  u8 carry;       // receive status carried between requests
  u8 done;        // out: nonzero when the transfer is finished
  u8 data[256];
};
static_assert(FixedLayout<FifoBlockRecord>() && sizeof(FifoBlockRecord) == 268);
static_assert(offsetof(FifoBlockRecord, remaining) == 0 && offsetof(FifoBlockRecord, moved) == 4 &&
              offsetof(FifoBlockRecord, port) == 8 && offsetof(FifoBlockRecord, carry) == 0xA &&
              offsetof(FifoBlockRecord, done) == 0xB && offsetof(FifoBlockRecord, data) == 0xC);

constexpr u8 kCarryEndSeen = 0x10;

}  // namespace gpbus
