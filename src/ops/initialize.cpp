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
  PortRequest(kCodeController, &request, sizeof request, nullptr, 0);
}

void NativeInitialize(u32 b, i32 address, i32 level) {
  BoardState& board = g_boards[b];
  const bool reported = board.driver_id != kNoDriverBoard;
  if (reported) SendControllerRequest(b, level);
  const bool extension = ProbeExtension(b, board.port_base);
  board.ext_present = board.ext_enabled = extension ? 1 : 0;
  if (reported) CheckLayout(b);
  board.has_fifo = ProbeFifoChip(b, b) ? 1 : 0;
  if (board.ext_present) SetUpExtensionFifo(b, level);
  BringUpChip(b, address, level);
  NoteBroughtUp(b);  // other processes no longer probe this board at open
}

void ForeignInitializeBoard(u32 b, i32 address, i32 level) {
  ForeignInitialize(g_boards[b].foreign_board, address, level);  // its failure is not reported
}

// The steps under the frame's lock, on both back ends.
void Initialize(const CallFrame<kInitializeFrame>& frame, i32 address, i32 level) {
  const u32 b = frame.board();
  if (frame.foreign()) {
    ForeignInitializeBoard(b, address, level);
  } else {
    NativeInitialize(b, address, level);
  }
  IEEE488_FLAGS[b] = 0;
  g_boards[b].initialised = 1;
}

}  // namespace

void InitializeBoard(u32 b, i32 address, i32 level) {
  const CallFrame<kInitializeFrame> frame(b, nullptr);
  if (!frame.refused()) Initialize(frame, address, level);
}

}  // namespace gpbus

extern "C" void ieee488_initialize(int address, int level) {
  using namespace gpbus;
  const CallFrame<kInitializeFrame> frame(nullptr);
  if (!frame.refused()) Initialize(frame, address, level);
}
