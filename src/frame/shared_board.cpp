#include "frame/shared_board.h"

#include <cstring>
#include <type_traits>

#include "frame/board_state.h"
#include "platform/platform.h"

namespace gpbus {
namespace {

struct SharedProbe {
  u8 known;  // a process ran it at port
  u8 passed;
  u16 port;
};

// The record beside the lock, all zero while no process uses the board.
struct SharedBoardRecord {
  u8 brought_up;
  u8 results_known;  // bring_up holds the bring-up's results
  u8 reserved[2];
  SharedProbe probes[kStartupProbeCount];
  BringUpResult bring_up;
};
static_assert(sizeof(SharedBoardRecord) <= platform::kLockRecordSize);
// 32-bit and 64-bit programs share it: fixed-width fields, no padding.
static_assert(std::is_standard_layout_v<SharedBoardRecord> && std::is_trivially_copyable_v<SharedBoardRecord> &&
              sizeof(SharedBoardRecord) == 4 + 4 * kStartupProbeCount + 12);

// The record is copied in and out, so that its bytes need no alignment.
bool Load(u32 n, SharedBoardRecord* record) {
  const void* shared = platform::LockRecord(g_process.board_mutex[n]);
  if (shared == nullptr) return false;
  std::memcpy(record, shared, sizeof *record);
  return true;
}

void Store(u32 n, const SharedBoardRecord& record) {
  if (void* shared = platform::LockRecord(g_process.board_mutex[n])) std::memcpy(shared, &record, sizeof record);
}

bool Lock(u32 n) {
  const platform::LockWaitResult got = platform::LockWait(g_process.board_mutex[n], g_boards[n].lock_wait_ms);
  if (got == platform::LockWaitResult::kAbandoned) g_boards[n].owner_died = 1;  // as LockBoard notes it
  return got == platform::LockWaitResult::kObtained || got == platform::LockWaitResult::kAbandoned;
}

}  // namespace

ProbeTurn BeginStartupProbe(u32 n, StartupProbe probe, u16 port, bool* passed) {
  *passed = false;
  if (!Lock(n)) return ProbeTurn::kSkipped;
  SharedBoardRecord record{};
  if (!Load(n, &record)) return ProbeTurn::kRun;  // no record: probed as by a process alone
  const SharedProbe& known = record.probes[static_cast<u32>(probe)];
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
  SharedBoardRecord record{};
  if (Load(n, &record)) {
    record.probes[static_cast<u32>(probe)] = SharedProbe{1, static_cast<u8>(passed ? 1 : 0), port};
    Store(n, record);
  }
  platform::LockRelease(g_process.board_mutex[n]);
}

void NoteBroughtUp(u32 b, const BringUpResult& result) {
  SharedBoardRecord record{};
  if (!Load(b, &record)) return;
  record.brought_up = 1;
  record.results_known = 1;
  record.bring_up = result;  // a later bring-up's results replace an earlier one's
  Store(b, record);
}

bool TakeBroughtUp(u32 b, BringUpResult* result) {
  SharedBoardRecord record{};
  if (!Load(b, &record) || record.brought_up == 0 || record.results_known == 0) return false;
  *result = record.bring_up;
  return true;
}

}  // namespace gpbus
