// The port driver: opening it, its control requests, and register access.
// Every access names the board it is for; the request carries that number
// and the port as an offset from that board's port_base.
#pragma once

#include <atomic>

#include "frame/board_state.h"
#include "platform/platform.h"
#include "port/port_protocol.h"

namespace gpbus {

// Each board has a connection of its own to the driver (its link), so that
// requests of different boards overlap, and one request at a time per board.
// Opens the four links at library open; who the driver is is asked within
// bound_ms (at most platform::kDeviceOpenBoundMs).
void OpenPortDriver(u32 bound_ms);
// Closes the links; without wait, one carrying a request now is left open
// (the library's unload: the process is ending).
void ClosePortDriver(bool wait);
// The process found a port driver when it opened the library.
inline bool PortDriverOpen() { return g_process.driver_seen.load(std::memory_order_relaxed); }

// Each board's connection to the driver (kInvalidDevice while it has none),
// read on every call; the rest of a link is port_driver.cpp's.
extern std::atomic<platform::DeviceHandle> g_link_handles[kBoardCount];
// Connects board b's link again (PortLinkUp's slow path).
bool ConnectPortLink(u32 b);

// Board b's link is up, or (when it broke, on an earlier call) connected
// again now; false when the driver cannot be reached. Called by the frame
// before anything else of a call on a native board. A connection to a
// driver other than the one before goes through NotePortDriverScope. A
// link is closed only by the request that found it broken (no answer in
// time, or the driver gone), whose call then fails (driver_failed) and
// sends nothing more: so a link connected again carries no request of a
// running call, and a call never goes on with another driver than the one
// it began with. The first call after a driver was restarted fails that
// way, at once; the next connects to the new driver.
inline bool PortLinkUp(u32 b) {
  if (!PortDriverOpen()) return false;
  // A link is closed by the request that found it broken, whose call
  // failed with it: one still open is used as it is, at no cost.
  if (g_link_handles[b].load(std::memory_order_acquire) != platform::kInvalidDevice) return true;
  return ConnectPortLink(b);
}
// Connects board b's link again when it leads to a driver older than
// generation: called only where no thread of the process uses board b
// (its lock being opened again under the new driver's names).
void RefreshPortLink(u32 b, u32 generation);

// One control request on board b's link, waiting for its answer at most
// b's time-out; in a bus operation what is left of the window its waits
// count in (chip/primitives.h, WaitStart), but never less than
// kLeastRequestBoundMs; during the library's open kOpenRequestBoundMs. False when
// the driver is not open or refused it. A request that gets no answer, or
// finds the connection broken, closes the link and marks b's running call
// failed (driver_failed): its later requests fail at once, without going
// out, and its waits end as timed out.
bool PortRequest(u32 b, u32 code, const void* in, u32 in_size, void* out, u32 out_size);
// Short, and yet ample for a driver that answers on a machine kept busy by
// other work: a loopback round trip takes microseconds.
constexpr u32 kOpenRequestBoundMs = 2000;
// The least a request waits for its answer (unless the time-out is shorter):
// a driver answers in microseconds, and a machine under load well within
// this, so a request that gets no answer in it finds a driver stuck, not
// a busy one, even where the window of its call's waits is nearly spent.
constexpr u32 kLeastRequestBoundMs = 500;
// A wait after a wait of the same call timed out (its clean-up) lasts this long at most.
constexpr u32 kWaitAfterTimeOutMs = 10;

// Absolute ports, through board b's requests. Reads give 0 and writes do
// nothing when the driver is not open.
u8 PortIn8(u32 b, u16 port);
u16 PortIn16(u32 b, u16 port);
void PortOut8(u32 b, u16 port, u8 value);
void PortOut16(u32 b, u16 port, u16 value);

// A port at a fixed offset from a base, in 16 bits (registers that are
// never scaled by io_step).
constexpr u16 PortAt(u16 base, u16 offset) { return static_cast<u16>(base + offset); }

// Chip register reg of board b: port_base + reg * io_step, in 16 bits.
u8 ChipIn(u32 b, u16 reg);
// True when the driver answered the write (few callers need to know).
bool ChipOut(u32 b, u16 reg, u8 value);

// Writes first and second to port in turn and reads each back, then puts
// the old byte back: true when both read back (a register that holds what
// was written, which nothing else at an I/O port does).
bool PortReadsBack(u32 b, u16 port, u8 first, u8 second);

// The single-byte read of board b: one status poll and, when a byte is
// there, its data read, in one request. flags is the board's IEEE488_FLAGS
// word; the answer word packs the new flags, interrupt status 1 and the
// byte (kReadByte* in port_protocol.h), 0 when the driver is not open.
u32 ReadByteRequest(u32 b, u16 flags);

// One block write or block read request (code) for a FIFO board, which the
// record names by its port. The caller fills remaining, port, carry and, for a write, the
// first offered bytes of data; offered is what the request may move at
// most (write: the bytes given, read: the room the caller has). moved and
// done are cleared before the request, so that a request the driver
// rejects reads as no progress; the answer is held to the request, moved
// to at most offered and remaining to at most what is left after moved,
// so that no answer makes the caller move past its buffer.
void FifoBlockRequest(u32 b, u32 code, FifoBlockRecord* record, u32 offered);

}  // namespace gpbus
