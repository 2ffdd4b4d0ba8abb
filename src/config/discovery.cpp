#include "config/discovery.h"

#include <algorithm>

#include "chip/controller_registers.h"
#include "chip/extension_registers.h"
#include "chip/fifo_chip_registers.h"
#include "config/ini_number.h"
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "frame/shared_board.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

// "GPIB0" to "GPIB3".
struct BoardSection {
  char name[6] = "GPIB0";
  explicit BoardSection(u32 board) { name[4] = static_cast<char>('0' + board); }
};

constexpr char kConfigSection[] = "CONFIG";

// DELAY is a busy wait after every unlock, meant to let another program in
// between two calls; SRQPOLL the sleep between two tests of a service-
// request wait. A second is ample for either: a pause longer than that is
// no pause but a mistake, and every call makes one or more unlocks (a
// query three), so 10 s a pause would stretch a query past half a minute;
// 4294967295, 49 days, would hold every call of the process for ever.
constexpr u32 kLongestUnlockDelayMs = 1000;
constexpr u32 kLongestSrqPollMs = 1000;
// FORCEADDR replaces the own address with the low byte of its value when
// that is an address a device may have, 1 to 30 (0: none); any other would
// be a listen or talk address of no one, and is ignored.
constexpr u32 kLargestOwnAddress = 30;

u16 QueryBoard(u32 b, u32 code, u32 board, u16 none) {
  BoardQueryRecord record{board, 0, none, 0};
  PortRequest(b, code, &record, sizeof record, &record, sizeof record);
  return record.answer;
}

}  // namespace

void DiscoverBoards(u32 b) {
  if (g_process.configured) return;
  g_process.configured = true;

  for (u32 n = 0; n < kBoardCount; ++n) {
    const BoardSection section(n);
    BoardState& board = g_boards[n];
    board.driver_id = kNoDriverBoard;
    board.port_base = 0;
    board.io_step = 1;
    board.clock = 8;
    board.timeout_ms = 10000;
    board.atn_mode = static_cast<u8>(ReadIniNumber(section.name, "ATNMODE", 0));
    const u32 forced = ReadIniNumber(section.name, "FORCEADDR", 0) & 0xFF;
    board.force_addr = static_cast<u16>(forced <= kLargestOwnAddress ? forced : 0);
    board.no_fifo = static_cast<u8>(ReadIniNumber(section.name, "NOFIFO", 0));
  }
  g_process.settings.unlock_delay_ms = std::min(ReadIniNumber(kConfigSection, "DELAY", 0), kLongestUnlockDelayMs);
  g_process.settings.srq_poll_ms = std::min(ReadIniNumber(kConfigSection, "SRQPOLL", 10), kLongestSrqPollMs);
  g_process.settings.old_spoll = static_cast<u16>(ReadIniNumber(kConfigSection, "OLDSPOLL", 0));
  g_process.settings.new_bi = ReadIniNumber(kConfigSection, "NEWBI", 1);

  if (!PortDriverOpen()) {
    g_boards[0].port_base = kDefaultPortBase;
  } else {
    for (u32 n = 0; n < kBoardCount; ++n) {
      g_boards[n].port_base = QueryBoard(b, kCodeBoardBase, n, 0);
      g_boards[n].driver_id = QueryBoard(b, kCodeBoardId, n, kNoDriverBoard);
    }
  }

  for (u32 n = 0; n < kBoardCount; ++n) {
    const BoardSection section(n);
    BoardState& board = g_boards[n];
    const u32 io = ReadIniNumber(section.name, "IO", 0);
    if (static_cast<u16>(io) != 0) {
      const u32 step = ReadIniNumber(section.name, "IOSTEP", 1);
      const u16 port = static_cast<u16>(io + chip::A_ADR * step);
      // The chip's address register, under board n's lock.
      if (RunStartupProbe(n, StartupProbe::kReadBack, port, [b, port] { return PortReadsBack(b, port, 0x05, 0x18); })) {
        board.port_base = static_cast<u16>(io);
        board.io_step = static_cast<u16>(step);
        board.clock = static_cast<u16>(ReadIniNumber(section.name, "CLOCK", 8));
      }
    }
    // 0 (also what "-5" reads as) would end every wait at once: raised to
    // the shortest time-out, as ieee488_settimeout raises it.
    board.timeout_ms = std::max(ReadIniNumber(section.name, "TIMEOUT", 10000), kShortestTimeoutMs);
  }

  BindForeignBoards(b);

  bool any = false;
  for (const BoardState& board : g_boards) any = any || board.port_base != 0 || board.foreign_board >= 0;
  if (!any) g_boards[0].port_base = kDefaultPortBase;
}

namespace {

// Whether board's FIFO-chip probe touches the bus at all.
bool FifoProbeApplies(const BoardState& state) {
  return state.port_base != 0 && state.driver_id != kNoDriverBoard && state.no_fifo == 0;
}

}  // namespace

bool StartupProbeFifoChip(u32 b, u32 board) {
  if (!FifoProbeApplies(g_boards[board])) return false;
  return RunStartupProbe(board, StartupProbe::kFifoChip, g_boards[board].port_base,
                         [b, board] { return ProbeFifoChip(b, board); });
}

constexpr u8 kProbePattern = 0x13;  // written to the serial poll mode register, read back beside bit 6

bool ProbeFifoChip(u32 b, u32 board) {
  using namespace fifo_chip;
  const BoardState& state = g_boards[board];
  const u16 base = state.port_base;
  if (!FifoProbeApplies(state)) return false;
  for (int attempt = 0;; ++attempt) {
    PortOut8(b, PortAt(base, A_AUXMR), chip::kAuxPowerOn);
    PortOut8(b, PortAt(base, A_AUXMR), chip::kAuxReset);
    PortOut8(b, PortAt(base, A_SPMR), kProbePattern);
    const u8 s = PortIn8(b, PortAt(base, A_SPMR));
    PortOut8(b, PortAt(base, A_ADR), static_cast<u8>(s + 1));
    const u8 a = PortIn8(b, PortAt(base, A_ADR));
    PortOut8(b, PortAt(base, A_AUXMR), kAuxPageIn);
    const u8 c = PortIn8(b, PortAt(base, A_ADR));
    // The variant shows the serial-poll status at ADR with its block registers
    // paged in (bit 6 aside); a plain chip still shows address 0 there.
    if (((c ^ s) & 0xBF) != 0) return false;
    if (c != a) break;
    // The serial-poll status (the test pattern: a chip is there) before the
    // page-in as well: a variant whose block registers were paged in
    // already, by a program that died in a block transfer (the chip reset
    // keeps the page). Its block is stopped and the plain layout put back,
    // then the probe runs once more.
    if (attempt != 0 || (s & 0xBF) != kProbePattern) return false;
    PortOut8(b, PortAt(base, A_BLOCK_COMMAND), kCommandStop);
    PortOut8(b, PortAt(base, A_BLOCK_COMMAND), kCommandResetFifo);
    PortOut8(b, PortAt(base, A_BLOCK_MODE), 0x00);
    PortOut8(b, PortAt(base, A_AUXMR2), kAuxPageOut);
  }
  PortOut8(b, PortAt(base, A_AUXMR2), kAuxPageOut);
  return true;
}

bool ProbeExtension(u32 b, u16 base) {
  using namespace ext;
  if (!PortDriverOpen()) return false;
  const u8 v = PortIn8(b, PortAt(base, A_LINE_STATUS));
  if (FIELD_EX(LINE_STATUS, ID, v) != kBlockId) return false;
  return v != PortIn8(b, PortAt(base, chip::A_ADR0));
}

}  // namespace gpbus
