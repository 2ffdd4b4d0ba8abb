// The board settings, changed between operations: port, spacing and clock
// of a board named by number; time-out, end-of-string characters, extended
// and source-delay modes and the attention mode of the current board; and
// ieee488_feature, which answers questions about the current board.
//
// None of them initialises a board or clears its initialised flag, except
// that ieee488_enable_488sd brings up a board never initialised (it writes
// the extension block's control word): a changed port, spacing or clock
// takes effect at the next register access and the next ieee488_initialize.
#include "ops/settings.h"

#include <algorithm>
#include <atomic>

#include "chip/extension_registers.h"
#include "foreign/foreign_api.h"
#include "frame/call_frame.h"
#include "gpbuslib.h"

namespace gpbus {
namespace {

// The foreign library's time-out codes: the index is the code, the value
// its nominal time in milliseconds.
constexpr u32 kTimeoutCodeTable[17] = {0,   0,    0,    0,     0,     1,      3,      10,    30,
                                       100, 300, 1000, 3000, 10000, 30000, 100000, 300000};
constexpr u32 kTimeoutCodeAbove = 17;  // for a time above the longest entry

// The code of the shortest nominal time that is at least ms.
u32 ForeignTimeoutCode(u32 ms) {
  for (u32 code = 0; code < sizeof kTimeoutCodeTable / sizeof kTimeoutCodeTable[0]; ++code) {
    if (kTimeoutCodeTable[code] >= ms) return code;
  }
  return kTimeoutCodeAbove;
}

// Source delay: the first limit at least the value asked for picks the bits;
// a value above every limit gets the last entry.
constexpr i32 kSdLimits[7] = {100, 150, 200, 250, 300, 350, 500};
constexpr u16 kSdBitsTable[8] = {0x0000, 0x0400, 0x0800, 0x0C00, 0x4000, 0x4400, 0x4C00, 0x4C00};
constexpr u16 kSdBitsDefault = 0x4C00;       // source delay off
constexpr i32 kSdShortLimit = 350;           // switching off with a value up to this
constexpr u16 kSdBitsOffShort = 0x4400;      // keeps the shorter delay bits

static_assert((kSdBitsDefault & ~ext::kControlSdBits) == 0 && (kSdBitsOffShort & ~ext::kControlSdBits) == 0);

// setport leaves a board at the default port with a wide spacing alone.
constexpr u16 kMinimumPort = 256;
constexpr u16 kWideSpacing = 3;

// ieee488_feature's questions.
enum Feature : i32 {
  kFeatureBlockHardware = 0,  // a FIFO chip or the extension block
  kFeatureExtension = 1,
  kFeatureUnreported = 2,     // the port driver does not list the board
  kFeatureFifoChip = 3,
  kFeaturePort = 100,
  kFeatureSpacing = 101,
  kFeatureClock = 102,
  kFeatureTimeout = 200,
  kFeatureInputEos = 201,
  kFeatureOutputEos = 202,
  kFeatureOutputEos2 = 203,
  kFeatureBoard = 204,
  kFeatureDmaChannel = 205,
  kFeatureAtnMode = 206,
  kFeatureExtendedMode = 207,
  kFeatureSourceDelay = 208,
  kFeatureForeignBoard = 10000,
};

// The DMA channel as ieee488_feature reports it: the channel's two bits,
// and 4 for the second-controller bit.
constexpr u16 kDmaChannelBits = 0x0003;
constexpr u16 kDmaSecondBit = 0x0400;
constexpr i32 kDmaSecondAnswer = 4;

// The setters that take no lock: an operation on another thread sees the
// old value or the new one.
template <typename T>
void StoreSetting(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

bool ValidBoard(i32 board) { return board >= 0 && board < static_cast<i32>(kBoardCount); }

i32 AsSignedByte(u8 c) { return static_cast<i8>(c); }

i32 FeatureAnswer(u32 b, i32 n) {
  const BoardState& board = g_boards[b];
  const bool foreign = board.foreign_board >= 0;
  switch (n) {
    case kFeatureBlockHardware: return foreign ? 1 : (board.has_fifo | board.ext_present);
    case kFeatureExtension: return board.ext_present;
    case kFeatureUnreported: return board.driver_id == kNoDriverBoard ? 1 : 0;
    case kFeatureFifoChip: return foreign ? 1 : board.has_fifo;
    case kFeaturePort: return board.port_base;
    case kFeatureSpacing: return board.io_step;
    case kFeatureClock: return board.clock;
    case kFeatureTimeout: return static_cast<i32>(TimeoutMs(b));
    case kFeatureInputEos: return AsSignedByte(board.input_eos);
    case kFeatureOutputEos: return AsSignedByte(board.output_eos);
    case kFeatureOutputEos2: return AsSignedByte(board.output_eos2);
    case kFeatureBoard: return static_cast<i32>(b);
    case kFeatureDmaChannel:
      return (board.dma_channel & kDmaChannelBits) + ((board.dma_channel & kDmaSecondBit) ? kDmaSecondAnswer : 0);
    case kFeatureAtnMode: return board.atn_mode;
    case kFeatureExtendedMode: return board.ext_enabled;
    case kFeatureSourceDelay: return board.sd_enabled;
    case kFeatureForeignBoard: return board.foreign_board;
    default: return 0;
  }
}

constexpr FrameOptions kSettingFrame = kFrameNoLock;                // write a field, nothing else
constexpr FrameOptions kLockedSettingFrame = kFrameOpen;            // under the board's lock
constexpr FrameOptions kSourceDelayFrame = kFrameInitialise | kFrameNativeOnly | kFrameNeedsDriver | kFrameNoLock;

}  // namespace

u16 SourceDelayControl(const BoardState& board) {
  u16 control = static_cast<u16>((board.ext_control & ext::kControlKept) | board.sd_bits | ext::R_CONTROL_NO_EOI_MASK);
  if (board.sd_enabled) control |= ext::R_CONTROL_SD_ENABLE_MASK;
  return control;
}

}  // namespace gpbus

// The port setters work on native boards only and ignore what they refuse.
extern "C" void ieee488_setport(int board, uint32_t port) {
  using namespace gpbus;
  EnsureOpen();
  if (!ValidBoard(board)) return;
  const CallFrame<kSettingFrame> frame(static_cast<u32>(board), nullptr);
  BoardState& state = g_boards[frame.board()];
  if (frame.foreign() || port < kMinimumPort) return;
  if (state.io_step >= kWideSpacing && state.port_base == kDefaultPortBase) return;
  if (state.driver_id != kNoDriverBoard) return;  // the driver's base stands
  StoreSetting(state.port_base, static_cast<u16>(port));
}

// Unlike setport, a spacing other than 1 overrides the base the driver reported.
extern "C" void ieee488_setportext(int16_t board, uint16_t port, uint16_t step) {
  using namespace gpbus;
  EnsureOpen();
  if (!ValidBoard(board)) return;
  const CallFrame<kSettingFrame> frame(static_cast<u32>(board), nullptr);
  BoardState& state = g_boards[frame.board()];
  if (frame.foreign()) return;
  if (step == 1 && state.driver_id != kNoDriverBoard) return;
  StoreSetting(state.port_base, port);
  StoreSetting(state.io_step, step);
}

extern "C" void ieee488_setcrystal(int16_t board, uint16_t clock) {
  using namespace gpbus;
  EnsureOpen();
  if (!ValidBoard(board)) return;
  const CallFrame<kSettingFrame> frame(static_cast<u32>(board), nullptr);
  StoreSetting(g_boards[frame.board()].clock, clock);
}

// No lock: a wait running on another thread sees the new time on its next pass.
extern "C" void ieee488_settimeout(uint32_t ms) {
  using namespace gpbus;
  // A first call opens the library waiting no longer for other programs'
  // locks than the time-out it sets.
  EnsureOpenWithin(std::max(ms, kShortestTimeoutMs));
  const CallFrame<kSettingFrame> frame(nullptr);
  if (ms == 0) g_process.wait_cancel.store(true, std::memory_order_relaxed);
  if (ms < kShortestTimeoutMs) ms = kShortestTimeoutMs;
  BoardState& board = g_boards[frame.board()];
  StoreSetting(board.timeout_ms, ms);
  StoreSetting(board.lock_wait_ms, ms);
  if (frame.foreign()) {
    g_foreign.ibtmo(board.foreign_board, static_cast<i32>(ForeignTimeoutCode(ms)));
  }
}

// Under the lock, so an operation never sends half of an old pair and half of a new one.
extern "C" void ieee488_setoutputEOS(uint8_t first, int second) {
  using namespace gpbus;
  const CallFrame<kLockedSettingFrame> frame(nullptr);
  if (frame.refused()) return;
  BoardState& board = g_boards[frame.board()];
  board.output_eos = first;
  board.output_eos2 = static_cast<u8>(second & 0xFF);
  board.output_eos2_set = second != 0 ? 1 : 0;  // 0x100 sends a NUL as the second character
}

extern "C" void ieee488_setinputEOS(uint8_t character) {
  using namespace gpbus;
  const CallFrame<kSettingFrame> frame(nullptr);
  StoreSetting(g_boards[frame.board()].input_eos, character);
}

// Extended mode only on a board whose extension block answered.
extern "C" void ieee488_enable_488ex(int on) {
  using namespace gpbus;
  const CallFrame<kSettingFrame> frame(nullptr);
  BoardState& board = g_boards[frame.board()];
  StoreSetting(board.ext_enabled, on != 0 ? board.ext_present : u8{0});
}

extern "C" void ieee488_enable_488sd(int on, int value) {
  using namespace gpbus;
  const CallFrame<kSourceDelayFrame> frame(nullptr);
  if (frame.refused()) return;
  BoardState& board = g_boards[frame.board()];
  board.sd_enabled = 0;
  board.sd_bits = kSdBitsDefault;
  if (on != 0 && board.ext_enabled) {
    u32 i = 0;
    while (i < sizeof kSdLimits / sizeof kSdLimits[0] && kSdLimits[i] < value) ++i;
    board.sd_enabled = 1;
    board.sd_bits = kSdBitsTable[i];
  }
  if (on == 0 && value <= kSdShortLimit) board.sd_bits = kSdBitsOffShort;
  board.ext_control = SourceDelayControl(board);
  PortOut16(frame.board(), PortAt(board.port_base, ext::A_CONTROL), board.ext_control);
}

extern "C" uint32_t ieee488_setatnmode(uint8_t mode) {
  using namespace gpbus;
  const CallFrame<kSettingFrame> frame(nullptr);
  StoreSetting(g_boards[frame.board()].atn_mode, mode);
  return 0;
}

extern "C" int32_t ieee488_feature(int selector) {
  using namespace gpbus;
  const CallFrame<kLockedSettingFrame> frame(nullptr);
  if (frame.refused()) return 0;
  return FeatureAnswer(frame.board(), selector);
}
