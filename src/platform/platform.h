// The operating-system seam: everything the core needs from the system.
//
// Its divisions, in the order of this header. win32/ and posix/ hold one
// file of the same name for each:
//
//   clock.cpp         tick count and sleep
//   thread.cpp        the calling thread's id
//   named_lock.cpp    board locks shared by every process
//   profile.cpp       the settings file
//   port_device.cpp   the port driver's device
//   module.cpp        the foreign driver library, the system directory, a
//                     file's company name
//   system_calls.cpp  the table of every system function the files above
//                     call, which tests may change (system_calls.h)
//
// One pair differs by name: the library's load/unload hook is DllMain in
// win32/dll_main.cpp and a shared-object destructor in posix/unload_hook.cpp.
// Both go into the shipped library only, not into the core the tests link.
//
// Shared by both sides: seam.cpp, the test hooks (end of this header) in
// front of the clock and the device, over what each side supplies (os.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace gpbus::platform {

// ---- time ------------------------------------------------------------------

// Milliseconds since some start, unsigned 32-bit; wraps after about 49 days,
// so every difference of two readings must be taken modulo 2^32. Its
// resolution is the system's tick (on Windows 10 to 16 ms): the time-outs
// count on it.
std::uint32_t TickCount();
// The same reading for a caller that does not spin on it (a request's
// bound): under a virtual clock no time passes with it.
std::uint32_t PeekTickCount();
void SleepMs(std::uint32_t ms);

// Microseconds since some start on the system's fine clock (the performance
// counter; CLOCK_MONOTONIC), for busy waits that must last what they say.
std::uint64_t FineTimeUs();

// ---- threads ---------------------------------------------------------------

// Id of the calling thread; costs no system call after a thread's first use.
std::uint32_t ThreadId();

// ---- named board locks -----------------------------------------------------
// One lock per name for all processes, re-entrant for its owner (each take
// paired with one release). An owner that died holding it leaves it
// "abandoned": the next wait obtains it and says so.

using LockHandle = void*;  // nullptr: no lock

enum class LockWaitResult { kObtained, kAbandoned, kTimedOut, kFailed };

LockHandle LockOpen(const char* name);  // creates it or opens the existing one
// Removes the locks whose names begin with prefix that no handle, in any
// process, has open: what programs killed while they were a lock's last
// user left (POSIX keeps a name until it is removed; Win32 drops an object
// with its last handle, so there it does nothing). Returns how many.
std::uint32_t LockReclaimUnused(const char* prefix);
LockWaitResult LockWait(LockHandle lock, std::uint32_t ms);
void LockRelease(LockHandle lock);
void LockClose(LockHandle lock);

// A small area beside the lock, shared by every open handle of that name in
// every process: all zero when the lock is opened while no other handle to
// it is open (a process that died holds none). On Win32 a named file
// mapping, gone with its last handle; on POSIX part of the lock's shared
// object, cleared when no handle is open. Read and write it only while
// holding the lock. nullptr when the system gave none.
constexpr std::uint32_t kLockRecordSize = 64;
void* LockRecord(LockHandle lock);

// ---- settings file ---------------------------------------------------------

// Copies the value of key in section of the settings file named file (found
// in the directory that stands for the Windows directory) into out, blanks
// around it removed, at most size - 1 characters and NUL-terminated; copies
// fallback when the file, section or key is missing. Section and key names
// match without regard to case; the first match wins. Returns the number of
// characters copied.
std::uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                                char* out, std::uint32_t size, const char* file);

// ---- port driver device ----------------------------------------------------

// On POSIX a record of the connection, made at open (nothing is made per
// request).
using DeviceHandle = std::intptr_t;
constexpr DeviceHandle kInvalidDevice = -1;

// A name such as "\\\\.\\ZanPortDev". Takes at most kDeviceOpenBoundMs: a
// driver too busy to take the connection counts as not there. On POSIX
// the connection offers the driver a request channel in shared memory
// (port/portdev_wire.h) without waiting for its answer, which the first
// request reads within its own bound; the requests then go there, and
// over the socket when the driver refuses it or the system gives no
// shared memory (or GPBUS_PORTDEV_CHANNEL=0). Either way the same
// requests, under the same bounds.
DeviceHandle DeviceOpen(const char* name);
constexpr std::uint32_t kDeviceOpenBoundMs = 500;

// How a control request went: answered (kDone), answered with a refusal
// (kRefused: the driver is there), or no answer in time or a connection
// that broke (kFailed: the handle is of no further use, since a late
// answer could be taken for the next request's).
enum class DeviceResult { kDone, kRefused, kFailed };

// One control request: the input goes to the device, its answer fills out.
// Waits at most within_ms for the answer (kNoDeviceBound: as long as it
// takes). One request at a time per handle: the caller serialises them.
// On POSIX the common path makes no system call beyond the request's own
// (none on the channel while the driver's thread is awake; one send and
// one receive on the socket): a broken connection is found by the request
// that meets it.
constexpr std::uint32_t kNoDeviceBound = 0xFFFFFFFF;
DeviceResult DeviceRequest(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t in_size,
                           void* out, std::uint32_t out_size, std::uint32_t* returned, std::uint32_t within_ms);
// The same, unbounded; true when answered kDone.
bool DeviceControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t in_size,
                   void* out, std::uint32_t out_size, std::uint32_t* returned);
void DeviceClose(DeviceHandle device);

// Which port driver the device called name reaches now, as a name of what
// the programs on it share (the board locks and their records), to be
// joined to those names: another text means another driver. Empty on
// Win32: there is one driver, and every program using the library knows the
// lock names as they are. On POSIX what the driver is, not how its path is
// spelt: the socket's canonical path and the socket file's device and inode,
// with the instance number the driver tells when asked over device (a
// connection to it, whose answer is waited for at most within_ms;
// kInvalidDevice: a connection is made for the question), so that a driver
// started again at the same path is another one. With no driver there, or
// a name that cannot be a socket's, the calling process's own: nothing is
// shared. A device served by an installed handler gets a name of its own
// process and installation: a test's bench is private. At most size - 1
// characters and a NUL go into out. kFailed when the driver gave no answer
// in time: device is then of no further use (out holds the process's own
// name); kDone otherwise.
DeviceResult DeviceScope(DeviceHandle device, const char* name, std::uint32_t within_ms, char* out,
                         std::uint32_t size);

// ---- foreign driver library ------------------------------------------------

using ModuleHandle = void*;  // nullptr: not loaded

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Loads by plain name through the system's search, leaving out the current
// directory.
ModuleHandle ModuleLoadByName(const char* name);
ModuleHandle ModuleLoadByPath(const char* path);
void* ModuleSymbol(ModuleHandle module, const char* name);
void ModuleFree(ModuleHandle module);

// Why the calling thread's last ModuleLoadByName or ModuleLoadByPath found
// nothing, in a few words ("not found", "not a 64-bit library", the
// loader's own message), at most size - 1 characters and a NUL into out.
void ModuleLoadProblem(char* out, std::uint32_t size);

// A line for whoever watches the program's debug output (a debugger or
// DebugView on Windows, Wine's debugstr channel); nothing on POSIX, where
// the library writes nothing.
void DebugOutput(const char* text);

// The system directory into out (NUL-terminated); returns its length, 0 on failure.
std::uint32_t SystemDirectory(char* out, std::uint32_t size);

// The CompanyName of a file's version resource (language 0409, code page
// 04b0). The steps mirror the version-resource calls: size of the version
// data, a buffer of that size, the data, the value. Copies at most
// out_size - 1 bytes of the value into out, stores the length the system
// reports in reported_length, and returns false when any step fails.
bool FileCompanyName(const char* path, char* out, std::uint32_t out_size,
                     std::uint32_t* reported_length);

// ---- test hooks --------------------------------------------------------------
// Tests put an in-process device behind DeviceControl and a virtual clock
// behind TickCount and SleepMs. Nothing in the library installs either.

using DeviceHandlerFn = bool (*)(void* context, std::uint32_t code, const void* in,
                                 std::uint32_t in_size, void* out, std::uint32_t out_size,
                                 std::uint32_t* returned);

// Devices opened after this call are served by fn; nullptr restores the system.
// fn answers true (done) or false (refused); false with *returned set to
// kNoAnswer stands for a request the driver never answers (kFailed).
void InstallDeviceHandler(DeviceHandlerFn fn, void* context);
constexpr std::uint32_t kNoAnswer = 0xFFFFFFFF;
// The bound on the answer of the request the calling thread's handler is
// serving (DeviceRequest's within_ms), for a handler that models a driver
// slower than it: one that would answer later leaves the request unanswered.
std::uint32_t HandlerRequestBoundMs();

struct VirtualClock {
  std::atomic<std::uint64_t> now_us{0};
  // Time that passes with every TickCount reading, so that a loop spinning on
  // the tick count ends.
  std::uint32_t read_cost_us = 1;
  // 0: TickCount gives every millisecond. Otherwise it moves in steps of this
  // many microseconds, as Windows' tick count does (15625 for 15.625 ms), so
  // that a wait too short for a coarse counter shows in a test. FineTimeUs
  // gives every microsecond either way.
  std::uint32_t tick_step_us = 0;

  void Advance(std::uint64_t us) { now_us.fetch_add(us, std::memory_order_relaxed); }
};

// TickCount, FineTimeUs and SleepMs use clock from now on; nullptr restores
// the system clock.
void InstallVirtualClock(VirtualClock* clock);

}  // namespace gpbus::platform
