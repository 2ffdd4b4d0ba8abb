// The per-board records, the exported per-board arrays and the process-wide state.
#pragma once

#include <atomic>

#include "gpbuslib.h"
#include "platform/platform.h"
#include "port/port_protocol.h"
#include "types.h"

namespace gpbus {

constexpr u32 kBoardCount = 4;
constexpr u16 kDefaultPortBase = 0x2B8;  // board 0's port when nothing else is known
// The shortest time-out a board takes (ieee488_settimeout, the TIMEOUT
// setting): a shorter one ends a wait before a byte could be seen.
constexpr u32 kShortestTimeoutMs = 2;

// Status word bits (the public header's).
constexpr u32 kStatusBadToken = GPBUS_STATUS_BAD_TOKEN;
constexpr u32 kStatusNotAddressed = GPBUS_STATUS_NOT_ADDRESSED;
constexpr u32 kStatusModeError = GPBUS_STATUS_MODE_ERROR;
constexpr u32 kStatusTimeout = GPBUS_STATUS_TIMEOUT;
constexpr u32 kStatusNoKeyword = GPBUS_STATUS_NO_KEYWORD;
constexpr u32 kStatusEnd = GPBUS_STATUS_END;
constexpr u32 kStatusNotController = GPBUS_STATUS_NOT_CONTROLLER;  // returned, never stored

// Settings and state of one board.
struct BoardState {
  u16 port_base;        // port of chip register 0; 0 = no native board here
  u16 io_step;          // port distance between chip registers
  u16 clock;            // chip clock, MHz
  u16 driver_id;        // what the port driver reports; kNoDriverBoard = unknown to it
  i8 foreign_board;     // board number in the foreign library; -1 = native
  u32 timeout_ms;       // time-out of every bus wait
  u32 lock_wait_ms;     // how long an operation waits for the board lock
  u8 input_eos;         // end-of-string character of input
  u8 output_eos;        // first end-of-string character of output
  u8 output_eos2;       // second end-of-string character of output, 0 = none
  u8 output_eos2_set;   // output_eos2 is nonzero
  u8 eos_register;      // last value written to chip register 7 through ieee488_outp
  u8 eos_mode;          // end-of-string bits of the last auxiliary-register-A value written
  u8 atn_mode;          // attention mode
  u16 force_addr;       // nonzero replaces the own address at initialisation
  u8 no_fifo;           // nonzero skips the FIFO-chip probe
  u8 has_fifo;          // the chip passed the FIFO-chip probe
  u8 ext_present;       // the board answers with the extension register block
  u8 ext_enabled;       // the extension block is in use
  u16 ext_control;      // last value written to the extension control word
  u16 sd_bits;          // source-delay bits merged into ext_control
  u8 sd_enabled;        // source-delay mode on
  u16 fifo_depth;       // words the extension FIFO holds (2 to 1024)
  u16 fifo_limit;       // fifo_depth - 1
  u16 dma_channel;      // DMA channel setting
  u32 block_mark;       // byte count of the running extended-engine call
  u32 block_total;      // bytes sent during the running block transmit
  u32 status;           // status word of the last operation
  u8 eoi_pending;       // foreign boards: the next data number goes with EOI
  u8 initialised;       // ieee488_initialize has run
  u8 wait_timed_out;    // a wait of the running call timed out: its later waits are short
  u8 progress_known;    // progress_tick holds the running call's last progress
  u32 progress_tick;    // TickCount when the running call's last wait was satisfied
  u8 driver_failed;     // a port-driver request of the running call failed: the rest fails at once
  u32 driver_generation;  // g_process.driver_generation when the board was brought up
  i32 bring_up_level;   // the level and address of the last bring-up, for bringing it up again
  i32 bring_up_address;
};

// The record as the process loads the library.
constexpr BoardState InitialBoardState(u32 board) {
  return BoardState{
      .port_base = board == 0 ? kDefaultPortBase : u16{0},
      .io_step = 1,
      .clock = 8,
      .driver_id = kNoDriverBoard,
      .foreign_board = -1,
      .timeout_ms = 10000,
      .lock_wait_ms = 10000,
      .input_eos = 0x0A,
      .output_eos = 0x0A,
      .output_eos2 = 0,
      .output_eos2_set = 0,
      .eos_register = 0x0A,
      .eos_mode = 0,
      .atn_mode = 0,
      .force_addr = 0,
      .no_fifo = 0,
      .has_fifo = 0,
      .ext_present = 0,
      .ext_enabled = 0,
      .ext_control = 0x6D00,
      .sd_bits = 0x4C00,
      .sd_enabled = 0,
      .fifo_depth = 0,
      .fifo_limit = 0,
      .dma_channel = 0,
      .block_mark = 0,
      .block_total = 0,
      .status = 0,
      .eoi_pending = 0,
      .initialised = 0,
      .wait_timed_out = 0,
      .progress_known = 0,
      .progress_tick = 0,
      .driver_failed = 0,
      .driver_generation = 0,
      .bring_up_level = 0,
      .bring_up_address = 21,
  };
}

extern BoardState g_boards[kBoardCount];

// A port-driver request of board b's running call failed: every wait of the
// call ends now, as timed out, instead of polling a driver that is gone.
inline bool DriverFailed(u32 b) { return g_boards[b].driver_failed != 0; }

// Board b's time-out now: ieee488_settimeout may change it from another
// thread, without the lock (a cancel cuts a running wait short so).
inline u32 TimeoutMs(u32 b) { return std::atomic_ref<u32>(g_boards[b].timeout_ms).load(std::memory_order_relaxed); }

// A wait that began at start (a block engine's, a service-request wait)
// has run out: the driver failed, or the time-out has passed.
inline bool BlockWaitRunOut(u32 b, u32 start) {
  return DriverFailed(b) || static_cast<u32>(platform::TickCount() - start) > TimeoutMs(b);
}

// The process-wide settings of the CONFIG section, at their values at load.
struct ProcessSettings {
  u32 unlock_delay_ms = 0;  // DELAY: busy wait after every unlock
  u32 srq_poll_ms = 10;     // SRQPOLL: sleep between service-request polls
  u16 old_spoll = 0;        // OLDSPOLL: serial-poll command order
  u32 new_bi = 1;           // NEWBI
};

constexpr u32 kDriverScopeSize = 128;

// Process-wide state.
struct ProcessState {
  std::atomic<bool> driver_seen{false};  // a port driver was there at open
  // Which driver the links lead to (platform::DeviceScope), and how many
  // times another one took its place: a board brought up at an older
  // generation is brought up again.
  char driver_scope[kDriverScopeSize] = {};
  std::atomic<u32> driver_generation{0};
  platform::LockHandle board_mutex[kBoardCount] = {};
  std::atomic<bool> opened{false};
  bool configured = false;
  std::atomic<bool> wait_cancel{false};
  ProcessSettings settings;
};

extern ProcessState g_process;

// The per-board words that applications read and write directly,
// IEEE488_FLAGS, IEEE488_RARRTCSE and IEEE488_RARRHOLDOFF, are declared in
// gpbuslib.h, four each, indexed by board.
static_assert(sizeof IEEE488_FLAGS / sizeof IEEE488_FLAGS[0] == kBoardCount);

}  // namespace gpbus
