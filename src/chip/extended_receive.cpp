// The extended board's receive engine: the board collects the incoming
// bytes into the extension FIFO in chunks it counts itself; each full
// chunk is emptied into the caller's buffer as words while the next one
// comes in, and at the end of a pass whatever is left in the FIFO is
// fetched. Without source-delay mode each pass starts with the chip's own
// hand-shake for the first byte.
#include <algorithm>

#include "chip/controller_registers.h"
#include "chip/extended_engine.h"
#include "chip/extension_access.h"
#include "frame/shared_board.h"

namespace gpbus {
namespace {

using namespace ext;

u16 TransferStatus(u32 b) { return In16(b, A_XFER_STATUS); }

// The chip's interrupt status 1, gathered into IEEE488_FLAGS.
u8 ChipStatus1(u32 b) {
  const u8 s1 = In8(b, A_CHIP_ISR1);
  IEEE488_FLAGS[b] = static_cast<u16>(IEEE488_FLAGS[b] | s1);
  return s1;
}

// The controller-in-charge test reads the address status at its scaled place.
bool ControllerInCharge(u32 b) { return (ChipIn(b, chip::A_ADSR) & chip::R_ADSR_CIC_MASK) != 0; }

// The length of the next chunk: the bytes still wanted, at most fifo_limit,
// and even unless it is a last single byte. A chunk before the last is
// emptied as words only, so with fifo_limit 1 (a FIFO of two words) the
// chunk is two bytes, which still fits twice.
u32 ChunkLength(u32 b, u32 wanted) {
  const u32 limit = std::max<u32>(g_boards[b].fifo_limit, 2);
  u32 n = std::min(limit, wanted);
  if (n > 1) n &= ~1u;
  return n;
}

void LoadChunk(u32 b, u32 n) { Out16(b, A_CHUNK_COUNT, static_cast<u16>(~n)); }

// Stores words words from the FIFO at p, low byte first.
void ReadWords(u32 b, u8* p, u32 words) {
  for (u32 i = 0; i < words; ++i) {
    const u16 w = In16(b, A_FIFO_DATA);
    p[2 * i] = static_cast<u8>(w);
    p[2 * i + 1] = static_cast<u8>(w >> 8);
  }
}

}  // namespace

u32 ExtendedReceive(u32 b, u8* buffer, u32 count) {
  if (!PortDriverOpen()) return 0;
  BoardState& board = g_boards[b];
  const bool sd = board.sd_enabled != 0;
  board.block_mark = count;
  u32 r = count;  // bytes still wanted
  u32 pos = 0;    // where the next byte goes
  bool keep_clock = false;
  u32 start = 0;
  for (;;) {
    // A pass.
    bool stopped = false;
    const u32 pass_from = pos;
    if (!sd) Strobe(b, A_STROBE0);
    Out16(b, A_FIFO_COMMAND, kFifoStartReceive);
    if (!keep_clock) start = platform::TickCount();
    if (!sd) {
      // The first byte by the chip's own hand-shake.
      u8 s1 = 0;
      for (;;) {
        s1 = ChipStatus1(b);
        if (s1 & (chip::R_ISR1_DI_MASK | chip::R_ISR1_END_MASK)) break;
        if (!(In8(b, A_CHIP_ADSR) & chip::R_ADSR_LA_MASK) && r == board.block_mark) {
          board.status |= kStatusNotAddressed;
          return 0;
        }
        if (BlockWaitRunOut(b, start)) {
          board.status |= kStatusTimeout;
          return board.block_mark - r;
        }
      }
      s1 = static_cast<u8>(s1 | ChipStatus1(b));
      if ((s1 & chip::R_ISR1_END_MASK) || r == 1) {
        // A last byte without END is held off, so that the talker keeps the next.
        const bool hold = !(s1 & chip::R_ISR1_END_MASK);
        const u8 normal = static_cast<u8>(chip::kAuxRegA | board.eos_mode);
        if (hold) Out8(b, A_CHIP_AUXMR, static_cast<u8>(normal | chip::kHandshakeHoldOffEach));
        buffer[pos] = In8(b, A_CHIP_DIR);
        if (hold) {
          Out8(b, A_CHIP_AUXMR, normal);
          NoteInputHeldOff(b);
        }
        --r;
        if (s1 & chip::R_ISR1_END_MASK) board.status |= kStatusEnd;
        return board.block_mark - r;
      }
      --r;  // the byte waits in the chip's data register meanwhile
    }
    u32 n = ChunkLength(b, r);
    LoadChunk(b, n);
    Strobe(b, A_STROBE7);
    Strobe(b, A_STROBE6);
    Strobe(b, A_STROBE2);
    Strobe(b, A_STROBE3);
    Strobe(b, A_STROBE5);
    if (!sd) buffer[pos++] = In8(b, A_CHIP_DIR);
    if (!keep_clock) start = platform::TickCount();
    for (;;) {
      const u16 s = static_cast<u16>(TransferStatus(b) | TransferStatus(b));
      if (s & R_XFER_STATUS_RX_END_MASK) {
        board.status |= kStatusEnd;
        break;
      }
      if (!(s & R_XFER_STATUS_RX_CHUNK_MASK)) {
        if (BlockWaitRunOut(b, start)) {
          board.status |= kStatusTimeout;
          Strobe(b, A_STROBE0);
          break;
        }
        if (!(s & R_XFER_STATUS_RX_ACTIVE_MASK)) {
          stopped = true;
          break;
        }
        continue;
      }
      if (r == n) break;  // the last chunk is fetched below
      // The next chunk counts while this one is emptied, every word of it.
      r -= n;
      const u32 m = ChunkLength(b, r);
      LoadChunk(b, m);
      Strobe(b, A_STROBE7);
      start = platform::TickCount();
      keep_clock = false;
      ReadWords(b, buffer + pos, n / 2);
      pos += n;
      n = m;
    }
    // End of the pass.
    const u16 t = TransferStatus(b);
    if (IEEE488_RARRTCSE[b] != 0 && ControllerInCharge(b)) Out8(b, A_CHIP_AUXMR, chip::kAuxTakeControlAsync);
    if (IEEE488_RARRHOLDOFF[b] == 0) Strobe(b, sd ? A_STROBE4 : A_STROBE0);
    if (!(t & R_XFER_STATUS_RX_CHUNK_MASK)) {
      i32 level = RxFifoLevel(b);
      if ((TransferStatus(b) & R_XFER_STATUS_RX_ONE_LESS_MASK) && level != 0 && !ControllerInCharge(b)) --level;
      n = level < 0 ? 0 : static_cast<u32>(level);
    }
    n = std::min(n, r);  // no pass stores more than the bytes still wanted
    // The rest: its words, then an odd byte.
    ReadWords(b, buffer + pos, n / 2);
    pos += n & ~1u;
    if (n & 1u) {
      Out16(b, A_FIFO_COMMAND, kFifoOddByte);
      const u8 odd = static_cast<u8>(In16(b, A_FIFO_STATUS));
      Out16(b, A_FIFO_COMMAND, kFifoNormal);
      if (pos < count) buffer[pos] = odd;
      ++pos;
    }
    r -= n;
    if (r == 0 || board.status != 0) return board.block_mark - r;
    if (stopped && r == board.block_mark) {
      board.status |= kStatusNotAddressed;
      return 0;
    }
    // A pass that stopped with nothing in it keeps the clock running, so
    // that a talker gone for good ends in a time-out.
    keep_clock = pos == pass_from;
  }
}

}  // namespace gpbus
