// The cable's sixteen lines over time, for logic-analyzer software: the
// bus tells the capture each line change and each byte, and the capture
// writes them as a Value Change Dump (IEEE 1364) at electrical levels,
// every line low when true.
//
// A byte goes over the three-wire handshake of IEEE 488.1: the source puts
// it on DIO1-8 (and EOI), waits for NRFD high, pulls DAV low; the
// acceptors pull NRFD low, let NDAC go high when they have it; the source
// lets DAV go, the acceptors pull NDAC low again and let NRFD go when ready
// for the next byte. A byte held off shows NRFD low from the moment it was
// offered until it is taken; a byte with no listener shows NRFD and NDAC
// both high and no DAV.
//
// Times come from the bus's clock (virtual in tests). The steps of one
// handshake take kStepNs each, and a change never comes before the one
// recorded last, so bytes in the same microsecond follow one another.
#pragma once

#include <deque>
#include <string>

#include "sim_types.h"

namespace gpbus::sim {

class VcdCapture {
 public:
  // Line bits of a record: 1 = the line is true (electrically low).
  static constexpr u16 kDio = 0x00FF;  // DIO1 is bit 0
  static constexpr u16 kEoi = 0x0100;
  static constexpr u16 kDav = 0x0200;
  static constexpr u16 kNrfd = 0x0400;
  static constexpr u16 kNdac = 0x0800;
  static constexpr u16 kIfc = 0x1000;
  static constexpr u16 kSrq = 0x2000;
  static constexpr u16 kAtn = 0x4000;
  static constexpr u16 kRen = 0x8000;

  static constexpr u64 kStepNs = 100;           // one step of a handshake; also the dump's time unit
  static constexpr std::size_t kRecordLimit = 1u << 19;  // changes kept; the oldest go first

  explicit VcdCapture(const Clock* clock);

  // A line other than the handshake's (ATN, IFC, REN, SRQ) changed.
  void Line(u16 line, bool on);
  // The source offered a byte that an acceptor holds off.
  void HeldOff(u8 value, bool eoi);
  // A byte went over the handshake (taken), or failed with no listener.
  void Byte(u8 value, bool eoi, bool taken);
  // A byte held off went nowhere (withdrawn, cut off or collided).
  void Dropped();
  // A parallel poll: ATN with EOI, the devices' answer on the data lines.
  void ParallelPoll(u8 lines);

  // Starts again from the lines as they stand now.
  void Clear();
  // The dump: header, the lines at the first change kept, every change;
  // from a time on (ns of the bus's clock), the lines as they stood then
  // and the changes after it alone.
  std::string VcdText(u64 from_ns = 0) const;
  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    u64 time_ns;
    u16 lines;
  };

  void Set(u16 lines);

  const Clock* clock_;
  u64 start_ns_;
  u64 last_ns_;
  u16 lines_;
  bool held_ = false;  // a byte on the lines waits for NRFD
  std::deque<Record> records_;
};

}  // namespace gpbus::sim
