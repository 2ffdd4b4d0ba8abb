#include "bus/vcd_capture.h"

#include <algorithm>

namespace gpbus::sim {
namespace {

// The dump's names, in the order of the record's bits.
constexpr const char* kNames[16] = {"DIO1", "DIO2", "DIO3", "DIO4", "DIO5", "DIO6", "DIO7", "DIO8",
                                    "EOI",  "DAV",  "NRFD", "NDAC", "IFC",  "SRQ",  "ATN",  "REN"};

// Idle acceptors hold NDAC true: they have taken nothing yet.
constexpr u16 kIdle = VcdCapture::kNdac;

char Id(int line) { return static_cast<char>('!' + line); }

// "0!" for a true line: electrically low.
void AddLevel(std::string* text, u16 lines, int line) {
  *text += (lines & (1u << line)) != 0 ? '0' : '1';
  *text += Id(line);
  *text += '\n';
}

}  // namespace

VcdCapture::VcdCapture(const Clock* clock)
    : clock_(clock), start_ns_(clock->NowUs() * 1000), last_ns_(start_ns_), lines_(kIdle) {
  records_.push_back({start_ns_, lines_});
}

void VcdCapture::Set(u16 lines) {
  last_ns_ = std::max(clock_->NowUs() * 1000, last_ns_ + kStepNs);
  lines_ = lines;
  records_.push_back({last_ns_, lines_});
  if (records_.size() > kRecordLimit) records_.pop_front();
}

void VcdCapture::Line(u16 line, bool on) {
  u16 lines = static_cast<u16>(on ? lines_ | line : lines_ & ~line);
  if (held_ && (line == kAtn || line == kIfc)) {
    // ATN cuts a held data byte off, IFC every byte: the source lets go.
    lines = static_cast<u16>((lines & ~(kDio | kEoi | kNrfd)));
    held_ = false;
  }
  if (lines != lines_) Set(lines);
}

void VcdCapture::HeldOff(u8 value, bool eoi) {
  Set(static_cast<u16>((lines_ & ~(kDio | kEoi)) | value | (eoi ? kEoi : 0) | kNrfd));
  held_ = true;
}

void VcdCapture::Dropped() {
  if (!held_) return;
  held_ = false;
  Set(static_cast<u16>(lines_ & ~(kDio | kEoi | kNrfd)));
}

void VcdCapture::Byte(u8 value, bool eoi, bool taken) {
  const u16 data = static_cast<u16>(value | (eoi ? kEoi : 0));
  const u16 base = static_cast<u16>(lines_ & ~(kDio | kEoi | kDav | kNrfd | kNdac));
  // Data on the lines with NRFD high (for a held byte: its last acceptor is ready).
  Set(static_cast<u16>(base | data | kNdac));
  held_ = false;
  if (!taken) {
    Set(static_cast<u16>(base | data));  // nobody pulls NRFD or NDAC: no listener
    Set(static_cast<u16>(base | kNdac));
    return;
  }
  Set(static_cast<u16>(base | data | kNdac | kDav));
  Set(static_cast<u16>(base | data | kNdac | kDav | kNrfd));
  Set(static_cast<u16>(base | data | kDav | kNrfd));  // every acceptor has it: NDAC high
  Set(static_cast<u16>(base | data | kNrfd));
  Set(static_cast<u16>(base | kNdac | kNrfd));
  Set(static_cast<u16>(base | kNdac));
}

void VcdCapture::ParallelPoll(u8 lines) {
  const u16 base = static_cast<u16>(lines_ & ~(kDio | kEoi));
  Set(static_cast<u16>(base | kEoi));
  Set(static_cast<u16>(base | kEoi | lines));
  Set(base);
}

void VcdCapture::Clear() {
  records_.clear();
  held_ = false;
  last_ns_ = std::max(clock_->NowUs() * 1000, last_ns_ + kStepNs);
  start_ns_ = last_ns_;
  records_.push_back({start_ns_, lines_});
}

std::string VcdCapture::VcdText(u64 from_ns) const {
  std::string text = "$version gpbus simulated bus $end\n$timescale " + std::to_string(kStepNs) +
                     " ns $end\n$scope module gpib $end\n";
  for (int line = 0; line < 16; ++line) {
    text += std::string("$var wire 1 ") + Id(line) + " " + kNames[line] + " $end\n";
  }
  text += "$upscope $end\n$enddefinitions $end\n";
  if (records_.empty()) return text;
  // The record in force at from_ns: the last one at or before it.
  std::size_t first = 0;
  while (first + 1 < records_.size() && records_[first + 1].time_ns <= from_ns) ++first;
  const u64 start = std::max(records_[first].time_ns, from_ns);
  text += "#0\n$dumpvars\n";
  for (int line = 0; line < 16; ++line) AddLevel(&text, records_[first].lines, line);
  text += "$end\n";
  u16 previous = records_[first].lines;
  for (std::size_t i = first + 1; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.lines == previous) continue;
    text += "#" + std::to_string((r.time_ns - start) / kStepNs) + "\n";
    for (int line = 0; line < 16; ++line) {
      if (((r.lines ^ previous) & (1u << line)) != 0) AddLevel(&text, r.lines, line);
    }
    previous = r.lines;
  }
  // The last change a step later still shows, as viewers end at the last time.
  text += "#" + std::to_string((std::max(records_.back().time_ns, start) - start) / kStepNs + 1) + "\n";
  return text;
}

}  // namespace gpbus::sim
