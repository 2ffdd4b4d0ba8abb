// The simulated foreign GPIB library: the 23 names of the common GPIB
// driver interface over simulated boards, each on its own simulated bus,
// with a call log and injected failures that tests control through the
// gpbsim_foreign_* functions.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foreign/foreign_board.h"
#include "instruments/scripted_device.h"

#if defined(_WIN32)
#define SIM_CALL __stdcall
#define SIM_EXPORT __declspec(dllexport)
#else
#define SIM_CALL
#define SIM_EXPORT __attribute__((visibility("default")))
#endif

using gpbus::sim::Bus;
using gpbus::sim::CallResult;
using gpbus::sim::ForeignBoard;
using gpbus::sim::i32;
using gpbus::sim::u16;
using gpbus::sim::u32;
using gpbus::sim::u8;
namespace ib = gpbus::sim::ib;

extern "C" {
SIM_EXPORT i32 user_ibsta = 0;
SIM_EXPORT i32 user_iberr = 0;
SIM_EXPORT i32 user_ibcnt = 0;
}

namespace {

constexpr int kBoards = 4;

struct Failure {
  std::string call;
  i32 error;
  i32 times;
};

// The clock the buses use: the real one, or the virtual one tests switch to.
class SwitchedClock final : public gpbus::sim::Clock {
 public:
  gpbus::sim::u64 NowUs() const override { return current->NowUs(); }
  void Pass(gpbus::sim::u64 us) override { current->Pass(us); }
  gpbus::sim::SystemClock system;
  gpbus::sim::ManualClock manual;
  gpbus::sim::Clock* current = &system;
};

struct Library {
  std::recursive_mutex mutex;
  SwitchedClock clock;
  u32 present = 0x1;
  std::unique_ptr<Bus> buses[kBoards];
  std::unique_ptr<ForeignBoard> boards[kBoards];
  std::vector<std::unique_ptr<gpbus::sim::ScriptedDevice>> devices;
  std::string log;
  std::vector<Failure> failures;

  void Reset() {
    devices.clear();
    for (auto& b : boards) b.reset();
    for (auto& b : buses) b.reset();
    clock.current = &clock.system;
    present = 0x1;
    log.clear();
    failures.clear();
    user_ibsta = user_iberr = user_ibcnt = 0;
  }

  ForeignBoard* Board(i32 number) {
    if (number < 0 || number >= kBoards || (present & (1u << number)) == 0) return nullptr;
    if (!boards[number]) {
      buses[number] = std::make_unique<Bus>(&clock);
      boards[number] = std::make_unique<ForeignBoard>(buses[number].get(), number);
    }
    return boards[number].get();
  }

  // Uses up one injected failure of the named call; true when there was one.
  bool TakeFailure(const char* call, i32* error) {
    for (Failure& f : failures) {
      if (f.call == call && f.times != 0) {
        if (f.times > 0) --f.times;
        *error = f.error;
        return true;
      }
    }
    return false;
  }
};

Library& Lib() {
  static Library library;
  return library;
}

std::string Hex(const void* bytes, i32 count) {
  std::string text = "[";
  const auto* p = static_cast<const u8*>(bytes);
  char hex[4];
  for (i32 i = 0; i < count && i < 64; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", p[i]);
    text += hex;
  }
  if (count > 64) text += " ...";
  return text + "]";
}

// One call: logs it, applies an injected failure or runs it, and updates
// ibsta, iberr and ibcnt.
template <typename Body>
i32 LockedCall(const std::string& logged, const char* name, i32 number, bool counts, Body body) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  lib.log += logged;
  lib.log += '\n';
  ForeignBoard* board = lib.Board(number);
  CallResult r;
  i32 error = 0;
  if (lib.TakeFailure(name, &error)) {
    r = CallResult{ib::kErr, error, 0};
  } else {
    r = board == nullptr ? CallResult{ib::kErr, ib::kEneb, 0} : body(*board);
  }
  user_ibsta = r.status | ib::kCmpl | (board != nullptr ? board->StateBits() : 0);
  if (r.status & ib::kErr) user_iberr = r.error;
  if (counts) user_ibcnt = r.count;
  return user_ibsta;
}

template <typename Body>
i32 Call(const std::string& logged, const char* name, i32 number, bool counts, Body body) {
  const i32 ibsta = LockedCall(logged, name, number, counts, body);
  // A driver returns through the system, where another thread's call may
  // run before the caller reads ibsta, iberr and ibcnt: let it.
  std::this_thread::yield();
  return ibsta;
}

// Copies text into out as far as it fits; returns the full length.
i32 CopyOut(const std::string& text, char* out, i32 size) {
  if (size > 0) {
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<i32>(text.size());
}

std::string Args(const char* name, const std::string& args) { return std::string(name) + "(" + args + ")"; }
std::string Num(i32 v) { return std::to_string(v); }

}  // namespace

extern "C" {

// ---- the driver interface -----------------------------------------------------------

SIM_EXPORT i32 SIM_CALL ibfindA(const char* name) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  lib.log += Args("ibfindA", std::string("\"") + name + "\"") + '\n';
  int number = -1;
  if ((std::strncmp(name, "GPIB", 4) == 0 || std::strncmp(name, "gpib", 4) == 0) && name[4] >= '0' &&
      name[4] <= '3' && name[5] == '\0') {
    number = name[4] - '0';
  }
  i32 error = 0;
  if (lib.TakeFailure("ibfindA", &error)) number = -1;
  if (number < 0 || lib.Board(number) == nullptr) {
    user_ibsta = ib::kErr;
    user_iberr = ib::kEneb;
    return -1;
  }
  user_ibsta = ib::kCmpl | lib.Board(number)->StateBits();
  return number;
}

SIM_EXPORT i32 SIM_CALL ibpad(i32 ud, i32 address) {
  return Call(Args("ibpad", Num(ud) + ", " + Num(address)), "ibpad", ud, false,
              [&](ForeignBoard& b) { return b.SetPrimary(address); });
}

SIM_EXPORT i32 SIM_CALL ibrsc(i32 ud, i32 on) {
  return Call(Args("ibrsc", Num(ud) + ", " + Num(on)), "ibrsc", ud, false,
              [&](ForeignBoard& b) { return b.RequestSystemControl(on); });
}

SIM_EXPORT i32 SIM_CALL ibsic(i32 ud) {
  return Call(Args("ibsic", Num(ud)), "ibsic", ud, false, [&](ForeignBoard& b) { return b.SendIfc(); });
}

SIM_EXPORT i32 SIM_CALL ibcmd(i32 ud, const void* bytes, i32 count) {
  return Call(Args("ibcmd", Num(ud) + ", " + Hex(bytes, count) + ", " + Num(count)), "ibcmd", ud, true,
              [&](ForeignBoard& b) { return b.Command(static_cast<const u8*>(bytes), count); });
}

SIM_EXPORT i32 SIM_CALL ibln(i32 ud, i32 primary, i32 secondary, short* listener) {
  return Call(Args("ibln", Num(ud) + ", " + Num(primary) + ", " + Num(secondary)), "ibln", ud, false,
              [&](ForeignBoard& b) {
                bool present = false;
                CallResult r = b.ListenerPresent(primary, secondary, &present);
                *listener = present ? 1 : 0;
                return r;
              });
}

SIM_EXPORT i32 SIM_CALL ibtmo(i32 ud, i32 code) {
  return Call(Args("ibtmo", Num(ud) + ", " + Num(code)), "ibtmo", ud, false,
              [&](ForeignBoard& b) { return b.SetTimeout(code); });
}

SIM_EXPORT void SIM_CALL Send(i32 board, u16 address, const void* bytes, i32 count, i32 end_mode) {
  Call(Args("Send", Num(board) + ", " + Num(address) + ", " + Hex(bytes, count) + ", " + Num(count) +
                        ", " + Num(end_mode)),
       "Send", board, true,
       [&](ForeignBoard& b) { return b.Send(address, static_cast<const u8*>(bytes), count, end_mode); });
}

SIM_EXPORT void SIM_CALL Receive(i32 board, u16 address, void* buffer, i32 size, i32 end_character) {
  Call(Args("Receive", Num(board) + ", " + Num(address) + ", " + Num(size) + ", " + Num(end_character)),
       "Receive", board, true,
       [&](ForeignBoard& b) { return b.Receive(address, static_cast<u8*>(buffer), size, end_character); });
}

SIM_EXPORT void SIM_CALL ReadStatusByte(i32 board, u16 address, short* result) {
  Call(Args("ReadStatusByte", Num(board) + ", " + Num(address)), "ReadStatusByte", board, true,
       [&](ForeignBoard& b) {
         u8 status = 0;
         CallResult r = b.ReadStatusByte(address, &status);
         if (!(r.status & ib::kErr)) *result = status;
         return r;
       });
}

SIM_EXPORT void SIM_CALL PPoll(i32 board, short* result) {
  Call(Args("PPoll", Num(board)), "PPoll", board, false, [&](ForeignBoard& b) {
    u8 response = 0;
    CallResult r = b.ParallelPoll(&response);
    *result = response;
    return r;
  });
}

SIM_EXPORT void SIM_CALL RcvRespMsg(i32 board, void* buffer, i32 size, i32 end_character) {
  Call(Args("RcvRespMsg", Num(board) + ", " + Num(size) + ", " + Num(end_character)), "RcvRespMsg", board,
       true, [&](ForeignBoard& b) { return b.ReceiveResponse(static_cast<u8*>(buffer), size, end_character); });
}

SIM_EXPORT void SIM_CALL SendDataBytes(i32 board, const void* bytes, i32 count, i32 end_mode) {
  Call(Args("SendDataBytes", Num(board) + ", " + Hex(bytes, count) + ", " + Num(count) + ", " + Num(end_mode)),
       "SendDataBytes", board, true,
       [&](ForeignBoard& b) { return b.SendData(static_cast<const u8*>(bytes), count, end_mode); });
}

SIM_EXPORT void SIM_CALL TestSRQ(i32 board, short* result) {
  Call(Args("TestSRQ", Num(board)), "TestSRQ", board, false, [&](ForeignBoard& b) {
    bool asserted = false;
    CallResult r = b.TestSrq(&asserted);
    *result = asserted ? 1 : 0;
    return r;
  });
}

SIM_EXPORT i32 SIM_CALL ibcac(i32 ud, i32 synchronous) {
  return Call(Args("ibcac", Num(ud) + ", " + Num(synchronous)), "ibcac", ud, false,
              [&](ForeignBoard& b) { return b.TakeControl(); });
}

SIM_EXPORT i32 SIM_CALL ibgts(i32 ud, i32 shadow) {
  return Call(Args("ibgts", Num(ud) + ", " + Num(shadow)), "ibgts", ud, false,
              [&](ForeignBoard& b) { return b.GoToStandby(); });
}

SIM_EXPORT i32 SIM_CALL ibsre(i32 ud, i32 on) {
  return Call(Args("ibsre", Num(ud) + ", " + Num(on)), "ibsre", ud, false,
              [&](ForeignBoard& b) { return b.SetRen(on); });
}

SIM_EXPORT i32 SIM_CALL ibask(i32 ud, i32 option, i32* value) {
  return Call(Args("ibask", Num(ud) + ", " + Num(option)), "ibask", ud, false,
              [&](ForeignBoard& b) { return b.Ask(option, value); });
}

SIM_EXPORT i32 SIM_CALL ibrsv(i32 ud, i32 status_byte) {
  return Call(Args("ibrsv", Num(ud) + ", " + Num(status_byte)), "ibrsv", ud, false,
              [&](ForeignBoard& b) { return b.SetStatusByte(status_byte); });
}

#if !defined(GPBSIM_WITHOUT_IBWAIT)  // the incomplete build, for tests of a missing name
SIM_EXPORT i32 SIM_CALL ibwait(i32 ud, i32 mask) {
  return Call(Args("ibwait", Num(ud) + ", " + Num(mask)), "ibwait", ud, false,
              [&](ForeignBoard& b) { return b.Wait(); });
}
#endif

// ---- control of the simulation, for tests ---------------------------------------------

// Everything back to the start: board 0 present, no devices, empty log,
// no failures, the real clock.
SIM_EXPORT void gpbsim_foreign_reset() {
  std::lock_guard<std::recursive_mutex> guard(Lib().mutex);
  Lib().Reset();
}

// Which boards ibfindA finds: bit n for board n.
SIM_EXPORT void gpbsim_foreign_set_boards(u32 mask) {
  std::lock_guard<std::recursive_mutex> guard(Lib().mutex);
  Lib().present = mask;
}

// Waits jump through simulated time instead of taking it (on by tests).
SIM_EXPORT void gpbsim_foreign_virtual_time(i32 on) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  lib.clock.current = on != 0 ? static_cast<gpbus::sim::Clock*>(&lib.clock.manual) : &lib.clock.system;
}

// The next times calls of the named function fail with error (times -1: all of them).
SIM_EXPORT void gpbsim_foreign_fail(const char* call, i32 error, i32 times) {
  std::lock_guard<std::recursive_mutex> guard(Lib().mutex);
  Lib().failures.push_back({call, error, times});
}

// The calls made since the last reset or clear, one a line; returns the
// full length and copies what fits.
SIM_EXPORT i32 gpbsim_foreign_log(char* out, i32 size) {
  std::lock_guard<std::recursive_mutex> guard(Lib().mutex);
  return CopyOut(Lib().log, out, size);
}

SIM_EXPORT void gpbsim_foreign_clear_log() {
  std::lock_guard<std::recursive_mutex> guard(Lib().mutex);
  Lib().log.clear();
}

// The bus trace of a board; returns the full length and copies what fits.
SIM_EXPORT i32 gpbsim_foreign_trace(i32 board, char* out, i32 size) {
  std::lock_guard<std::recursive_mutex> guard(Lib().mutex);
  ForeignBoard* b = Lib().Board(board);
  return CopyOut(b != nullptr ? b->bus().TraceText() : std::string(), out, size);
}

// A scripted device on a board's bus (secondary -1: none); returns its
// number for the calls below.
SIM_EXPORT i32 gpbsim_foreign_add_device(i32 board, i32 primary, i32 secondary) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  ForeignBoard* b = lib.Board(board);
  if (b == nullptr) return -1;
  lib.devices.push_back(std::make_unique<gpbus::sim::ScriptedDevice>(
      &b->bus(), "device " + std::to_string(primary), primary, secondary));
  return static_cast<i32>(lib.devices.size() - 1);
}

SIM_EXPORT void gpbsim_foreign_device_respond(i32 device, const char* bytes, i32 count, i32 eoi) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  if (device < 0 || device >= static_cast<i32>(lib.devices.size())) return;
  lib.devices[device]->Respond(std::string(bytes, static_cast<std::size_t>(count)), eoi != 0);
}

SIM_EXPORT void gpbsim_foreign_device_status(i32 device, i32 status_byte, i32 request) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  if (device < 0 || device >= static_cast<i32>(lib.devices.size())) return;
  lib.devices[device]->SetStatusByte(static_cast<u8>(status_byte));
  lib.devices[device]->RequestService(request != 0);
}

// What a device heard; returns the full length and copies what fits.
SIM_EXPORT i32 gpbsim_foreign_device_received(i32 device, char* out, i32 size) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  if (device < 0 || device >= static_cast<i32>(lib.devices.size())) return -1;
  return CopyOut(lib.devices[device]->ReceivedText(), out, size);
}

// Forgets what a device heard.
SIM_EXPORT void gpbsim_foreign_device_clear(i32 device) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  if (device >= 0 && device < static_cast<i32>(lib.devices.size())) lib.devices[device]->ClearReceived();
}

// True when a device still holds response bytes no controller took.
SIM_EXPORT i32 gpbsim_foreign_device_output_waiting(i32 device) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  if (device < 0 || device >= static_cast<i32>(lib.devices.size())) return 0;
  return lib.devices[device]->OutputWaiting() ? 1 : 0;
}

// Where a device heard EOI: the numbers (from 0) of the received bytes
// that came with it; returns how many there are and copies what fits.
SIM_EXPORT i32 gpbsim_foreign_device_eoi(i32 device, i32* positions, i32 size) {
  Library& lib = Lib();
  std::lock_guard<std::recursive_mutex> guard(lib.mutex);
  if (device < 0 || device >= static_cast<i32>(lib.devices.size())) return -1;
  const auto& received = lib.devices[device]->received();
  i32 n = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (!received[i].eoi) continue;
    if (n < size) positions[n] = static_cast<i32>(i);
    ++n;
  }
  return n;
}

}  // extern "C"
