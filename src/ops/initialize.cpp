// ieee488_initialize: brings the current board into a known state, as
// system controller (IFC pulsed), as a board that takes control without
// IFC, or as neither.
#include "ops/initialize.h"

#include "chip/bring_up.h"
#include "config/discovery.h"
#include "foreign/foreign_backend.h"
#include "frame/call_frame.h"
#include "frame/shared_board.h"
#include "gpbuslib.h"

namespace gpbus {
namespace {

constexpr FrameOptions kInitializeFrame = kFrameNeedsDriver;

void SendControllerRequest(u32 b, i32 level) {
  ControllerRecord request{b, 0, static_cast<u16>(level == 0 ? 1 : 0), 0};
  PortRequest(b, kCodeController, &request, sizeof request, nullptr, 0);
}

// How the call came: the application's ieee488_initialize always brings the
// board up; the first operation of a process on a board it never initialised
// takes a bring-up that another process sharing the board has made.
enum class InitializeCall : u8 { kAsked, kOnDemand };

BringUpResult ResultOf(const BoardState& board, i32 level) {
  return BringUpResult{board.port_base,   board.ext_present, board.ext_enabled,
                       board.has_fifo,    static_cast<u8>(level == 0 ? 1 : 0),
                       board.ext_control, board.fifo_depth,  board.fifo_limit};
}

// Board b's state as its bring-up leaves it, from another process's bring-up:
// resetting the chip again would cut into that process's use of the board.
// Taken only where it is the bring-up this call would make: at this port, as
// system controller. A board another process holds as non-controller is
// brought up here as the first operation asks, which takes control of the bus.
bool TakeBringUp(u32 b) {
  BringUpResult result{};
  BoardState& board = g_boards[b];
  if (!TakeBroughtUp(b, &result) || result.port != board.port_base || result.controller == 0) return false;
  board.ext_present = result.ext_present;
  board.ext_enabled = result.ext_enabled;
  board.has_fifo = result.has_fifo;
  if (board.ext_present) {
    board.ext_control = result.ext_control;
    board.fifo_depth = result.fifo_depth;
    board.fifo_limit = result.fifo_limit;
  }
  board.eos_mode = 0;  // as the chip's bring-up leaves auxiliary register A
  return true;
}

void NativeInitialize(u32 b, i32 address, i32 level, InitializeCall call) {
  // A bring-up made on a driver that has since been replaced holds for
  // nothing; nor one whose board a process left in the middle of an
  // operation, or whose bring-up did not complete (TakeBroughtUp).
  const bool same_driver =
      g_boards[b].driver_generation == g_process.driver_generation.load(std::memory_order_relaxed);
  if (call == InitializeCall::kOnDemand && same_driver && TakeBringUp(b)) return;
  // Until its last request is answered the board needs a bring-up, for
  // every program: one that fails part way leaves a chip half set up.
  BeginBringUp(b);
  BoardState& board = g_boards[b];
  const bool reported = board.driver_id != kNoDriverBoard;
  if (reported) SendControllerRequest(b, level);
  const bool extension = ProbeExtension(b, board.port_base);
  board.ext_present = board.ext_enabled = extension ? 1 : 0;
  if (reported) CheckLayout(b);
  board.has_fifo = ProbeFifoChip(b, b) ? 1 : 0;
  if (board.ext_present) SetUpExtensionFifo(b, level);
  BringUpChip(b, address, level);
  // Other processes no longer probe this board at open, nor bring it up again.
  if (board.driver_failed == 0) NoteBroughtUp(b, ResultOf(board, level));
}

void ForeignInitializeBoard(u32 b, i32 address, i32 level) {
  ForeignInitialize(g_boards[b].foreign_board, address, level);  // its failure is not reported
}

// The steps under the frame's lock, on both back ends.
void Initialize(const CallFrame<kInitializeFrame>& frame, i32 address, i32 level, InitializeCall call) {
  const u32 b = frame.board();
  if (frame.foreign()) {
    ForeignInitializeBoard(b, address, level);
  } else {
    NativeInitialize(b, address, level, call);
  }
  IEEE488_FLAGS[b] = 0;
  g_boards[b].bring_up_address = address;
  g_boards[b].bring_up_level = level;
  // A bring-up the driver failed in is no bring-up: the next operation tries again.
  g_boards[b].initialised = g_boards[b].driver_failed != 0 ? 0 : 1;
  g_boards[b].driver_generation = g_process.driver_generation.load(std::memory_order_relaxed);
}

}  // namespace

void BringUpAfterDeath(u32 b) {
  const CallFrame<kInitializeFrame> frame(b, nullptr);
  if (frame.refused() || frame.foreign()) return;
  const BoardState& board = g_boards[b];
  Initialize(frame, board.bring_up_address, board.bring_up_level, InitializeCall::kAsked);
}

void InitializeOnDemand(u32 b, i32 address, i32 level) {
  const CallFrame<kInitializeFrame> frame(b, nullptr);
  if (!frame.refused()) Initialize(frame, address, level, InitializeCall::kOnDemand);
}

}  // namespace gpbus

extern "C" void ieee488_initialize(int address, int level) {
  using namespace gpbus;
  const CallFrame<kInitializeFrame> frame(nullptr);
  if (!frame.refused()) Initialize(frame, address, level, InitializeCall::kAsked);
}
