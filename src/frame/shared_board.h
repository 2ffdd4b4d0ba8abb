// What the processes that use a board share, in the record beside the
// board's lock: what is known of the chip and its bus, which every program
// on the port driver must act on and none may keep to itself. Whether a
// bring-up completed (and its results, for a process that joins), whether
// the next one must bring the board up again (a holder died in the middle
// of an operation, or a bring-up did not complete), whether the chip holds
// a talker's byte off for the next read, and the start-up probes' results.
// The probes write the chip's registers (the FIFO probe resets the chip),
// so a process that opens the library while another uses the board takes
// the results instead of probing again, and probes only under the board's
// lock, never in the middle of another's operation.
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

// The library's open allows its start-up probes ms in all to wait for
// locks other programs hold (what the call that opened it allows).
void AllowStartupProbes(u32 ms);
ProbeTurn BeginStartupProbe(u32 n, StartupProbe probe, u16 port, bool* passed);
// Stores the result for the processes that share the board and releases n's lock.
void EndStartupProbe(u32 n, StartupProbe probe, u16 port, bool passed);

// Board n's start-up probe at port: run() under n's lock, or the result a
// process that shares the board found at that port. Not run (false) when
// another process has brought the board up without finding it, or when n's
// lock cannot be had: a process never rewrites a board another one uses.
// A lock another program holds is waited for only by the probes that
// decide a board's port, and only within AllowStartupProbes' allowance;
// the FIFO-chip probe is then left to the board's bring-up.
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

// The functions below are called with board b's lock held.

// A bring-up of board b begins: until it completes, the board needs one,
// for this process and every other.
void BeginBringUp(u32 b);
// Board b's bring-up completed with these results, every request of it
// answered: the board needs none, and no byte is held off (the chip's reset
// released any).
void NoteBroughtUp(u32 b, const BringUpResult& result);

// The results of board b's bring-up by a process that shares the board (on the
// same port driver: the record is named after it); false when no such process
// has brought it up, or the board needs a bring-up again.
bool TakeBroughtUp(u32 b, BringUpResult* result);

// Board b is in a state no program knows: its lock was taken from a holder
// that died holding it (the board is as it left it: block registers paged
// in, an engine running, a byte held off, the chip addressed), or a call
// on it failed with a port-driver request unanswered (what the driver did
// of the call's last requests is unknown). The next bus operation of any
// program brings it up first.
void NoteNeedsBringUp(u32 b);
bool NeedsBringUp(u32 b);

// The chip holds a talker's byte off for the next read (a read stopped at
// its count): whoever next reads, takes control, sends IFC or brings the
// board up releases it (chip/primitives.h, ReleaseHeldByte).
void NoteInputHeldOff(u32 b);
bool InputHeldOff(u32 b);
// The release went out: nothing is held off any longer.
void ClearInputHeldOff(u32 b);

// Forgets the records a process keeps where the system gave it none
// (ResetLibraryState).
void ForgetOwnBoardRecords();

}  // namespace gpbus
