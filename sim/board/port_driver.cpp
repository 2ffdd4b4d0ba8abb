#include "board/port_driver.h"

#include <algorithm>
#include <cstring>

#include "board/bench.h"
#include "board/driver_protocol.h"
#include "board/fifo_board.h"
#include "chip7210/registers.h"

namespace gpbus::sim {
namespace {

using namespace driver;

struct Call {
  Bench& bench;
  u32 code;
  const void* in;
  u32 in_size;
  void* out;
  u32 out_size;
  u32* returned;
};

std::string CodeText(u32 code) {
  for (const CodeName& c : kCodes) {
    if (c.code == code) return std::string(c.name) + " (" + HexText(code, 8) + ")";
  }
  return "control code " + HexText(code, 8) + " (unknown)";
}

template <typename Record>
bool Input(const Call& c, Record* record) {
  if (c.in_size < sizeof *record) {
    c.bench.NoteUnhandled(CodeText(c.code) + " with " + std::to_string(c.in_size) +
                          " input bytes, its record has " + std::to_string(sizeof *record));
    return false;
  }
  std::memcpy(record, c.in, sizeof *record);
  return true;
}

template <typename Record>
bool Answer(const Call& c, const Record& record) {
  if (c.out_size < sizeof record) {
    c.bench.NoteUnhandled(CodeText(c.code) + " with room for " + std::to_string(c.out_size) +
                          " output bytes, its answer has " + std::to_string(sizeof record));
    return false;
  }
  std::memcpy(c.out, &record, sizeof record);
  *c.returned = sizeof record;
  return true;
}

BoardModel* BoardOf(const Call& c, u32 board) {
  return board < 4 ? c.bench.board(static_cast<int>(board)) : nullptr;
}

// The board a request names, or null with the request recorded.
BoardModel* NamedBoard(const Call& c, u32 board) {
  BoardModel* b = BoardOf(c, board);
  if (b == nullptr) c.bench.NoteUnhandled(CodeText(c.code) + " for board " + std::to_string(board) + ", not on the bench");
  return b;
}

// The port of a register access: the board's base plus the offset.
u16 PortOf(const Call& c, const PortRecord& r) {
  const BoardModel* b = BoardOf(c, r.board);
  if (b == nullptr) c.bench.NoteUnmapped("board " + std::to_string(r.board) + " (not known to the driver)");
  const u16 base = b != nullptr ? b->layout().base : 0;
  return static_cast<u16>(base + static_cast<u32>(r.offset));
}

// The cables a byte or a word cycle at port may reach: a word the boards
// there do not take whole is two byte cycles, the second at port + 1.
u32 CablesOfByte(const Call& c, u16 port) { return c.bench.CablesAt(port); }
u32 CablesOfWord(const Call& c, u16 port) {
  return c.bench.CablesAt(port) | c.bench.CablesAt(static_cast<u16>(port + 1));
}

bool PortIn8(const Call& c) {
  PortRecord r{};
  if (!Input(c, &r)) return false;
  const u16 port = PortOf(c, r);
  u8 value = 0;
  {
    const Bench::CableGuard held(c.bench, CablesOfByte(c, port));
    value = c.bench.In8(port);
  }
  return Answer(c, value);
}

bool PortIn16(const Call& c) {
  PortRecord r{};
  if (!Input(c, &r)) return false;
  const u16 port = PortOf(c, r);
  u16 value = 0;
  {
    const Bench::CableGuard held(c.bench, CablesOfWord(c, port));
    value = c.bench.In16(port);
  }
  return Answer(c, value);
}

bool PortOut8(const Call& c) {
  PortRecord r{};
  if (!Input(c, &r)) return false;
  const u16 port = PortOf(c, r);
  const Bench::CableGuard held(c.bench, CablesOfByte(c, port));
  c.bench.Out8(port, static_cast<u8>(r.value));
  return true;
}

bool PortOut16(const Call& c) {
  PortRecord r{};
  if (!Input(c, &r)) return false;
  const u16 port = PortOf(c, r);
  const Bench::CableGuard held(c.bench, CablesOfWord(c, port));
  c.bench.Out16(port, static_cast<u16>(r.value));
  return true;
}

// The board list: only the boards the driver reports.
bool BoardList(const Call& c, bool id) {
  BoardListRecord r{};
  if (!Input(c, &r)) return false;
  const BoardModel* b = BoardOf(c, r.board);
  const bool listed = b != nullptr && b->layout().reported;
  if (id) {
    r.answer = listed ? static_cast<u16>(b->layout().index) : kNoBoardId;
  } else {
    r.answer = listed ? b->layout().base : 0;
  }
  return Answer(c, r);
}

bool BoardBase(const Call& c) { return BoardList(c, false); }
bool BoardId(const Call& c) { return BoardList(c, true); }

bool Controller(const Call& c) {
  ControllerRecord r{};
  if (!Input(c, &r)) return false;
  BoardModel* b = NamedBoard(c, r.board);
  if (b == nullptr) return false;
  const Bench::CableGuard held(c.bench, Bench::CableBit(*b));
  b->SetSystemController(r.system_controller != 0);
  return true;
}

// One status poll and, when a byte is there, the data read.
bool ReadByte(const Call& c) {
  PortRecord r{};
  if (!Input(c, &r)) return false;
  const BoardModel* b = NamedBoard(c, r.board);
  if (b == nullptr) return false;
  const u16 base = b->layout().base;
  const u16 step = b->layout().step;
  const u16 status_port = static_cast<u16>(base + chip::kIsr1 * step);
  const u16 data_port = static_cast<u16>(base + chip::kDir * step);
  u8 status = 0;
  u8 data = 0;
  {
    const Bench::CableGuard held(c.bench, CablesOfByte(c, status_port) | CablesOfByte(c, data_port));
    status = c.bench.In8(status_port);
    if (status & (chip::kDi | chip::kEnd)) data = c.bench.In8(data_port);
  }
  const u32 flags = (r.value & kReadByteFlagsMask) | status;
  const ReadByteAnswer answer{r.board, 0,
                              flags | static_cast<u32>(status) << kReadByteStatusShift |
                                  static_cast<u32>(data) << kReadByteDataShift};
  return Answer(c, answer);
}

// How the driver waits on a FIFO board: a poll every kPollUs, and a request
// ends after kIdlePolls polls in a row moved nothing.
constexpr u64 kPollUs = 10;
constexpr int kIdlePolls = 100;
// Bytes a request moves at most.
constexpr u32 kWriteChunk = 32;
constexpr u32 kReadChunk = sizeof(FifoBlockRecord::data);

// Moves the board on until step() gives true or the board stays idle; false
// when it stayed idle.
template <typename Step>
bool RunUntil(FifoBoard& board, Step step) {
  for (int idle = 0; idle <= kIdlePolls;) {
    if (step()) return true;
    if (board.Run()) {
      idle = 0;
    } else {
      ++idle;
      board.Wait(kPollUs);
    }
  }
  return false;
}

// The next bytes of the block into the FIFO, at most 32, then the FIFO
// drains onto the bus. Done when every byte is out, or one found no listener.
void BlockWrite(FifoBoard& board, FifoBlockRecord* r) {
  const u32 offered = std::min(r->remaining, kWriteChunk);
  u32 moved = 0;
  while (moved < offered && !board.NoListener()) {
    if (!RunUntil(board, [&] { return board.FifoRoom() > 0 || board.NoListener(); })) break;
    if (board.NoListener()) break;
    board.FifoPut(r->data[moved++]);
  }
  // The last bytes' hand-shake moves on also in a request that brings no
  // byte: with nothing left to give, the request waits for the end too.
  const bool last = r->remaining == moved;
  RunUntil(board, [&] {
    return board.NoListener() || (board.FifoEmpty() && (!last || board.TransmitComplete()));
  });
  r->moved = moved;
  r->remaining -= moved;
  r->done = board.NoListener() || (r->remaining == 0 && board.TransmitComplete()) ? 1 : 0;
}

// The bytes the FIFO received, at most 256 and at most the remaining count,
// stopping after the byte that came with END.
void BlockRead(FifoBoard& board, FifoBlockRecord* r) {
  const u32 wanted = std::min(r->remaining, kReadChunk);
  u32 moved = 0;
  bool end = false;
  while (moved < wanted && !end) {
    u8 byte = 0;
    if (!RunUntil(board, [&] { return board.FifoTake(&byte, &end); })) break;
    r->data[moved++] = byte;
  }
  r->moved = moved;
  r->remaining -= moved;
  if (end) {
    board.TakeEndStatus();  // read from the board's status: the carry keeps it now
    r->carry |= kCarryEndSeen;
  }
  r->done = (r->carry & kCarryEndSeen) != 0 || r->remaining == 0 ? 1 : 0;
}

// The block transfers name the board by its base port.
bool Block(const Call& c, bool write) {
  FifoBlockRecord r{};
  if (!Input(c, &r)) return false;
  BoardModel* b = nullptr;
  for (int i = 0; i < 4 && b == nullptr; ++i) {
    BoardModel* candidate = c.bench.board(i);
    if (candidate != nullptr && candidate->layout().base == r.port) b = candidate;
  }
  auto* board = dynamic_cast<FifoBoard*>(b);
  if (board == nullptr) {
    c.bench.NoteUnhandled(CodeText(c.code) + " for the board at " + HexText(r.port, 4) +
                          (b == nullptr ? ": no board there" : ": the board has no FIFO"));
    return false;
  }
  {
    const Bench::CableGuard held(c.bench, Bench::CableBit(*board));
    if (board->RejectRequest()) return false;  // a fault: the driver answers nothing
    if (write) {
      BlockWrite(*board, &r);
    } else {
      BlockRead(*board, &r);
    }
  }
  return Answer(c, r);
}

bool BlockWrite(const Call& c) { return Block(c, true); }
bool BlockRead(const Call& c) { return Block(c, false); }

struct Handler {
  u32 code;
  bool (*serve)(const Call&);
};
constexpr Handler kHandlers[] = {
    {kPortIn8, &PortIn8},       {kPortIn16, &PortIn16},     {kPortOut8, &PortOut8},
    {kPortOut16, &PortOut16},   {kBoardBase, &BoardBase},   {kBoardId, &BoardId},
    {kController, &Controller}, {kReadByte, &ReadByte},     {kBlockWrite, &BlockWrite},
    {kBlockRead, &BlockRead},
};

}  // namespace

bool ServeDriverRequest(Bench& bench, u32 code, const void* in, u32 in_size, void* out, u32 out_size,
                        u32* returned) {
  *returned = 0;
  const Call call{bench, code, in, in_size, out, out_size, returned};
  for (const Handler& h : kHandlers) {
    if (h.code == code) return h.serve(call);
  }
  bench.NoteUnhandled(CodeText(code));
  return false;
}

}  // namespace gpbus::sim
