// What the processes that use a board share, in the record beside the
// board's lock: whether a process has brought the board up, and the
// start-up probes' results. The probes write the chip's registers (the FIFO
// probe resets the chip), so a process that opens the library while another
// uses the board takes the results instead of probing again, and probes only
// under the board's lock, never in the middle of another's operation.
#pragma once

#include "types.h"

namespace gpbus {

enum class StartupProbe : u8 {
  kReadBack,  // the configured port's read-back test (IO key)
  kPort702,   // the default port's read-back test before binding foreign boards
  kFifoChip,  // the FIFO-chip probe
};
constexpr u32 kStartupProbeCount = 3;

// How a start-up probe of board n goes.
enum class ProbeTurn : u8 {
  kTaken,    // a process sharing the board found the result at that port
  kSkipped,  // no result, and a process brought the board up, or n's lock cannot be had
  kRun,      // run it now: n's lock is held until EndStartupProbe
};

ProbeTurn BeginStartupProbe(u32 n, StartupProbe probe, u16 port, bool* passed);
// Stores the result for the processes that share the board and releases n's lock.
void EndStartupProbe(u32 n, StartupProbe probe, u16 port, bool passed);

// Board n's start-up probe at port: run() under n's lock, or the result a
// process that shares the board found at that port. Not run (false) when
// another process has brought the board up without finding it, or when n's
// lock cannot be had: a process never rewrites a board another one uses.
template <typename Run>
bool RunStartupProbe(u32 n, StartupProbe probe, u16 port, Run run) {
  bool passed = false;
  if (BeginStartupProbe(n, probe, port, &passed) != ProbeTurn::kRun) return passed;
  passed = run();
  EndStartupProbe(n, probe, port, passed);
  return passed;
}

// What a native board's bring-up leaves in its record that later operations
// read, and the processes sharing the board take instead of bringing it up again.
struct BringUpResult {
  u16 port;  // port_base: results at another port are not this board's
  u8 ext_present;
  u8 ext_enabled;
  u8 has_fifo;
  u8 controller;  // made at level 0, as system controller: the bring-up a first operation makes
  u16 ext_control;
  u16 fifo_depth;
  u16 fifo_limit;
};

// Board b has been brought up with these results (ieee488_initialize, b's lock held).
void NoteBroughtUp(u32 b, const BringUpResult& result);

// The results of board b's bring-up by a process that shares the board (on the
// same port driver: the record is named after it); false when no such process
// has brought it up (b's lock held).
bool TakeBroughtUp(u32 b, BringUpResult* result);

}  // namespace gpbus
