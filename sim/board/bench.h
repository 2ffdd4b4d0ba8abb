// A simulated bench: boards, each on its own cable (a bus) with the
// instruments of that cable, and the port driver that serves the library's
// device requests for them. The bench file's words are described in
// board/bench_file.h.
//
// Requests may come from several threads at once. Each cable, with the
// boards and instruments on it, serves one request at a time; requests
// that reach different cables run side by side, as on boards of their own
// in one computer. The texts (trace, report, dump) and lists are taken
// with every cable held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access_log.h"
#include "board/bench_file.h"
#include "board/board_model.h"
#include "bus/bus.h"
#include "chip7210/chip7210.h"
#include "instruments/device_party.h"

namespace gpbus::sim {

class Bench {
 public:
  // Fails (error set, ok() false) when the layout is inconsistent or an
  // instrument cannot be made.
  Bench(const BenchLayout& layout, Clock* clock);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // One device request of the port driver, as the library sends it.
  bool Request(u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned);
  // The requests served so far, answered or refused.
  u32 requests() const;

  // The cables (bit n: board n's) of the boards that may answer at port.
  u32 CablesAt(u16 port) const;
  // The cable of board (a bit, as CablesAt).
  static u32 CableBit(const BoardModel& board) { return 1u << CableOf(board.layout()); }
  // Holds the cables of a mask, each one's lock taken in the order of the
  // cables, for the port driver's requests.
  class CableGuard {
   public:
    CableGuard(const Bench& bench, u32 cables);
    ~CableGuard();
    CableGuard(const CableGuard&) = delete;
    CableGuard& operator=(const CableGuard&) = delete;

   private:
    const Bench& bench_;
    u32 cables_;
  };

  // Board 0's cable (there even when board 0 is not on the bench).
  Bus& bus() { return *cables_.at(0); }
  // The cable board's chip is on; null for a board not on the bench.
  Bus* bus(int board);
  BoardModel* board(int index);
  Chip7210* chip(int board);
  // The instrument at address on board's cable.
  DeviceParty* instrument(int address, int board = 0);
  // What the boards and instruments are doing now, for people and tests.
  std::string Report() const;
  // Every cable's bus trace: one cable's as it stands, several each after
  // a line "# cable N" (N the board whose cable it is).
  std::string TraceText() const;
  void ClearTrace();
  // How many lines each cable's trace keeps (Bus::SetTraceLimit).
  void SetTraceLimit(std::size_t lines);
  // The trace as TraceText gives it, cleared in the same step: no line
  // between the two is lost.
  std::string TakeTrace();
  // The Value Change Dump of board's cable (board 0's when board is not on
  // the bench), from from_ns of the bench's clock on.
  std::string VcdText(int board, u64 from_ns = 0) const;
  // The bench's clock now, in ns: where a later dump of a program's own part starts.
  u64 NowNs() const { return clock_->NowUs() * 1000; }

  // Raw port access, as an I/O bus would: 0xFF where no register answers.
  // A word access is one cycle of a 16-bit register, or two byte cycles.
  u8 In8(u16 port);
  void Out8(u16 port, u8 value);
  u16 In16(u16 port);
  void Out16(u16 port, u16 value);

  // Register behaviour and requests the models do not handle; tests assert
  // it empty.
  std::vector<std::string> unhandled() const;
  // Port accesses where no register answered and chip commands for a
  // register the chip does not have (the probes of board bring-up make
  // these on purpose), and requests for boards the driver does not know.
  std::vector<std::string> unmapped() const;
  void NoteUnhandled(const std::string& line);
  void NoteUnmapped(const std::string& line);

 private:
  static constexpr int kCables = 4;  // one a board number
  static constexpr u32 kAllCables = (1u << kCables) - 1;

  // The same as the public ones, with every cable held by the caller.
  std::vector<std::string> UnhandledHeld() const;
  std::vector<std::string> UnmappedHeld() const;
  std::string TraceTextHeld() const;
  void ClearTraceHeld();

  Clock* clock_;
  std::map<int, std::unique_ptr<Bus>> cables_;  // by the index of the board whose cable it is
  std::vector<std::unique_ptr<BoardModel>> boards_;
  struct Instrument {
    int cable;
    std::unique_ptr<DeviceParty> device;
  };
  std::vector<Instrument> instruments_;
  // A cache line each, as the counts below: threads serving different
  // cables touch nothing in common.
  struct alignas(64) CableMutex {
    std::mutex mutex;
  };
  mutable CableMutex cable_mutex_[kCables];
  mutable std::mutex log_mutex_;  // the two logs below; taken last, alone
  AccessLog unhandled_;
  AccessLog unmapped_;
  std::string error_;
  // The requests served, counted in shards by the board a request names:
  // threads serving different boards touch different cache lines.
  static constexpr u32 kCountShards = kCables;
  struct alignas(64) RequestCount {
    std::atomic<u32> value{0};
  };
  RequestCount requests_[kCountShards];
};

}  // namespace gpbus::sim
