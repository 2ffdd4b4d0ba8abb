// The IEEE-488 bus: the management lines ATN, EOI, SRQ (the wired OR of
// every device's request), REN and IFC, the data lines, and the handshake
// between one source and its acceptors.
//
// A byte offered by the source goes to every acceptor: under ATN to every
// other party on the bus, in data mode to the active listeners. An acceptor
// that is not ready holds the byte off; it then stays pending, and the
// source sees no "byte out", as on a real bus, until every acceptor has
// taken it. With no acceptor at all the byte fails with "no listener".
//
// Two sources offering at once (a byte offered while another source's byte
// is still pending: two controllers, or two talkers answering to one
// address) are a collision. On a real cable the data lines of both would
// mix into a third byte; here neither byte is delivered, the trace shows
// "COLLISION 41 'A' / 42 'B'" (the pending byte first), and each source is
// told OutputCollided: its byte failed without being taken, so a chip or a
// controller sees no "byte out" and times out, as on a byte held off.
//
// SRQ is the wired OR of every party's request; every change of the line is
// told to every party at once (OnSrq), so an edge is seen even when the
// request rises and falls between two looks at it.
//
// The bus moves only when a party services it (the chip on every register
// access, the foreign controller while it waits). Every byte and line
// change is written to the bus trace; the IFC line as "IFC <n> us" when it
// is released, with the time it was held.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "bus/vcd_capture.h"
#include "sim_types.h"

namespace gpbus::sim {

class Bus;

struct BusByte {
  u8 value = 0;
  bool eoi = false;
  bool atn = false;  // a command
};

// A party on the bus: an instrument, a board's chip, a foreign controller.
class Party {
 public:
  virtual ~Party() = default;
  virtual std::string Name() const = 0;

  // Acceptor: data bytes reach only active listeners.
  virtual bool ListenerActive() const = 0;
  // An offered byte; true when taken now, false to hold it off. A byte held
  // off is offered again at later services until it is taken.
  virtual bool Accept(const BusByte& byte) = 0;

  // Talker: the next data byte to offer while ATN is released; the bus asks
  // again after OutputDone.
  virtual bool TalkerActive() const { return false; }
  virtual bool NextOutput(BusByte*) { return false; }
  // The byte this party offered was taken (true) or had no listener (false).
  virtual void OutputDone(bool) {}
  // A data byte this party offered was cut off by ATN; it may offer it again.
  virtual void OutputCancelled() {}
  // The byte this party offered collided with another source's: neither
  // was taken. A talker that offers its bytes through NextOutput is asked
  // again at the next service.
  virtual void OutputCollided() {}

  // Lines.
  virtual void OnIfc() {}
  virtual void OnRen(bool) {}
  virtual bool RequestingService() const { return false; }
  // The SRQ line changed (told to every party, the requester included).
  virtual void OnSrq(bool) {}
  // During a parallel poll, the data lines this party drives (bit n = DIOn+1).
  virtual u8 ParallelPollResponse() const { return 0; }
  // Primary/secondary address this party answers to (-1: none).
  virtual bool HasAddress(int primary, int secondary) const;

  // Called at every service, so timed behaviour moves on.
  virtual void Tick() {}
};

class Bus {
 public:
  explicit Bus(Clock* clock) : clock_(clock), capture_(clock) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  Clock& clock() const { return *clock_; }
  u64 NowUs() const { return clock_->NowUs(); }

  void Attach(Party* party);
  void Detach(Party* party);
  const std::vector<Party*>& parties() const { return parties_; }

  // ---- lines
  bool atn() const { return atn_; }
  // ATN by the controller in charge; asserting it cuts off a pending data byte.
  void SetAtn(bool on);
  bool ifc() const { return ifc_; }
  void SetIfc(bool on);
  bool ren() const { return ren_; }
  void SetRen(bool on);
  bool srq() const;
  // A party whose request changed tells the bus, which tells every party
  // when the line changes.
  void UpdateSrq();
  // Parallel poll (ATN with EOI): the wired OR of the configured responses.
  u8 ParallelPoll();

  // ---- handshake
  enum class Transfer { kNone, kPending, kTaken, kNoListener, kCollision };
  // Offers a byte from source, with ATN as the line stands; a byte still
  // pending from the same source is replaced, one pending from another
  // source collides with it.
  Transfer Offer(Party* source, u8 value, bool eoi);
  bool Pending() const { return pending_.has; }
  // The source gives up a byte it offered (a driver's time-out).
  void Withdraw(Party* source);
  Party* PendingSource() const { return pending_.has ? pending_.source : nullptr; }
  // Moves the bus on: pending bytes, talkers' bytes, timed behaviour.
  void Service();
  // True when a party listens for data now (other than except).
  bool AnyListener(const Party* except) const;

  // ---- trace
  // The trace keeps its latest lines, kDefaultTraceLines unless set
  // (0: every line, for a reader that must see all of a long run).
  static constexpr std::size_t kDefaultTraceLines = 20000;
  void SetTraceLimit(std::size_t lines) { trace_limit_ = lines; }
  void Note(const std::string& line);
  std::string TraceText() const;
  std::vector<std::string> TraceLines() const { return {trace_.begin(), trace_.end()}; }
  // Clears the capture of the lines too.
  void ClearTrace() {
    trace_.clear();
    capture_.Clear();
  }
  // The lines over time, as a Value Change Dump writes them.
  const VcdCapture& capture() const { return capture_; }

 private:
  struct PendingByte {
    bool has = false;
    Party* source = nullptr;
    BusByte byte;
    std::vector<Party*> taken;
  };

  bool TryDeliver();
  void Complete(bool taken);
  void TraceByte(const BusByte& byte, const char* suffix);
  void Collide(Party* source, const BusByte& byte);

  Clock* clock_;
  VcdCapture capture_;
  std::vector<Party*> parties_;
  bool atn_ = false;
  bool ifc_ = false;
  u64 ifc_since_us_ = 0;
  bool ren_ = false;
  bool srq_noted_ = false;
  bool after_ppc_ = false;  // the last primary command was PPC
  PendingByte pending_;
  std::deque<std::string> trace_;
  std::size_t trace_limit_ = kDefaultTraceLines;
  bool in_service_ = false;
  bool delivering_ = false;  // a party asked for a service from inside Accept
};

}  // namespace gpbus::sim
