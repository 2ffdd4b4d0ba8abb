#include "frame/shared_board.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

// One word, read and written whole: a process that opens while another
// holds the lock reads it without the lock (ReadProbe).
struct SharedProbe {
  u8 known;  // a process ran it at port
  u8 passed;
  u16 port;
};
static_assert(sizeof(SharedProbe) == 4);

// The record beside the lock, all zero while no process uses the board.
// Its first byte was the only one an older library wrote beside
// results_known, so a record of such a one reads as it meant it.
struct SharedBoardRecord {
  u8 brought_up;      // a bring-up completed: every request of it answered
  u8 results_known;   // bring_up holds the bring-up's results
  u8 needs_bring_up;  // a holder died mid-operation, or a bring-up did not complete
  u8 input_held_off;  // the chip holds a talker's byte off for the next read
  SharedProbe probes[kStartupProbeCount];
  BringUpResult bring_up;
};
static_assert(sizeof(SharedBoardRecord) <= platform::kLockRecordSize);
static_assert(alignof(SharedBoardRecord) <= 8, "the lock's record area is 8-aligned");
static_assert(offsetof(SharedBoardRecord, probes) % 4 == 0);
// 32-bit and 64-bit programs share it: fixed-width fields, no padding.
static_assert(std::is_standard_layout_v<SharedBoardRecord> && std::is_trivially_copyable_v<SharedBoardRecord> &&
              sizeof(SharedBoardRecord) == 4 + 4 * kStartupProbeCount + 12);

// Where the system gave no record (the lock could not be made), the
// process keeps one of its own: it shares nothing then, as it has no lock to share.
SharedBoardRecord g_own_records[kBoardCount];

// Read and written only with b's lock held (or during the library's open,
// by the thread that opens it).
SharedBoardRecord& Record(u32 b) {
  void* shared = platform::LockRecord(g_process.board_mutex[b]);
  return shared != nullptr ? *static_cast<SharedBoardRecord*>(shared) : g_own_records[b];
}

// The probes of the library's open share what the opening call allows:
// until this tick count.
u32 g_probes_until = 0;

std::atomic_ref<u32> ProbeWord(SharedBoardRecord& record, StartupProbe probe) {
  return std::atomic_ref<u32>(*reinterpret_cast<u32*>(&record.probes[static_cast<u32>(probe)]));
}

SharedProbe ReadProbe(SharedBoardRecord& record, StartupProbe probe) {
  const u32 word = ProbeWord(record, probe).load(std::memory_order_acquire);
  SharedProbe known;
  std::memcpy(&known, &word, sizeof known);
  return known;
}

}  // namespace

void AllowStartupProbes(u32 ms) { g_probes_until = platform::PeekTickCount() + ms; }

ProbeTurn BeginStartupProbe(u32 n, StartupProbe probe, u16 port, bool* passed) {
  *passed = false;
  SharedBoardRecord& record = Record(n);
  if (!LockBoardWithin(n, 0)) {
    // Another program uses the board: the result it found, or, for the probes
    // that decide the board's port, a wait within what the opening call
    // allows. The FIFO-chip probe is left to the board's bring-up, which
    // makes it again (or takes another program's).
    const SharedProbe known = ReadProbe(record, probe);
    if (known.known != 0 && known.port == port) {
      *passed = known.passed != 0;
      return ProbeTurn::kTaken;
    }
    const u32 left = g_probes_until - platform::PeekTickCount();
    if (probe == StartupProbe::kFifoChip || static_cast<i32>(left) <= 0 || !LockBoardWithin(n, left)) {
      return ProbeTurn::kSkipped;
    }
  }
  const SharedProbe known = ReadProbe(record, probe);
  ProbeTurn turn = ProbeTurn::kRun;
  if (known.known != 0 && known.port == port) {
    *passed = known.passed != 0;
    turn = ProbeTurn::kTaken;
  } else if (record.brought_up != 0) {
    turn = ProbeTurn::kSkipped;
  }
  if (turn != ProbeTurn::kRun) platform::LockRelease(g_process.board_mutex[n]);
  return turn;
}

void EndStartupProbe(u32 n, StartupProbe probe, u16 port, bool passed) {
  const SharedProbe found{1, static_cast<u8>(passed ? 1 : 0), port};
  u32 word = 0;
  std::memcpy(&word, &found, sizeof word);
  ProbeWord(Record(n), probe).store(word, std::memory_order_release);
  platform::LockRelease(g_process.board_mutex[n]);
}

void BeginBringUp(u32 b) {
  SharedBoardRecord& record = Record(b);
  record.brought_up = 0;
  record.needs_bring_up = 1;
}

void NoteBroughtUp(u32 b, const BringUpResult& result) {
  SharedBoardRecord& record = Record(b);
  record.bring_up = result;  // a later bring-up's results replace an earlier one's
  record.results_known = 1;
  record.input_held_off = 0;
  record.needs_bring_up = 0;
  record.brought_up = 1;
}

bool TakeBroughtUp(u32 b, BringUpResult* result) {
  const SharedBoardRecord& record = Record(b);
  if (record.brought_up == 0 || record.results_known == 0 || record.needs_bring_up != 0) return false;
  *result = record.bring_up;
  return true;
}

void NoteNeedsBringUp(u32 b) { Record(b).needs_bring_up = 1; }

bool NeedsBringUp(u32 b) { return Record(b).needs_bring_up != 0; }

void NoteInputHeldOff(u32 b) { Record(b).input_held_off = 1; }

bool InputHeldOff(u32 b) { return Record(b).input_held_off != 0; }

void ClearInputHeldOff(u32 b) { Record(b).input_held_off = 0; }

void ForgetOwnBoardRecords() {
  for (SharedBoardRecord& record : g_own_records) record = SharedBoardRecord{};
}

}  // namespace gpbus
