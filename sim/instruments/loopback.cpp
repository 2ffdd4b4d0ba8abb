#include "instruments/loopback.h"

#include <cctype>
#include <cstdlib>

namespace gpbus::sim {
namespace {

constexpr const char* kMarker = "LOOP";
// PyVISA's test words: take a loop up to LF, send it (and request service).
constexpr const char* kReceive = "RECEIVE";
constexpr const char* kReceiveSlow = "RCVSLOWSRQ";
constexpr const char* kSend = "SEND";
constexpr const char* kSendSlow = "SENDSLOWSRQ";

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out = text.substr(begin, end - begin);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// n of "LOOP n" when it is a whole number from 1 to the limit; 0 otherwise.
std::size_t LoopCount(const std::string& argument) {
  if (argument.empty() || argument.size() > 7) return 0;
  std::size_t n = 0;
  for (const char c : argument) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n <= LoopbackDevice::kMaxLoop ? n : 0;
}

}  // namespace

LoopbackDevice::LoopbackDevice(Bus* bus, int primary, int secondary, LoopbackSettings settings)
    : Ieee4882Device(bus, settings.name, primary, secondary,
                     Identity{"LOOP 500",
                              settings.serial.empty() ? SerialFor(primary, secondary) : settings.serial,
                              "1.0"}) {
  set_service_enable(kRequestBit);
}

void LoopbackDevice::OnData(u8 value, bool eoi) {
  if (capture_ != Capture::kOff) {
    if (eoi) ends_.push_back(loop_.size());
    loop_ += static_cast<char>(value);
    if (capture_ == Capture::kToLf) {
      if (value != '\n') return;
      capture_ = Capture::kOff;
      held_ = std::move(loop_);
      loop_.clear();
      return;
    }
    if (capture_ == Capture::kCount ? --left_ == 0 : eoi) Finish();
    return;
  }
  Ieee4882Device::OnData(value, eoi);
  if (message_.size() < kMarkerMax) {
    message_ += static_cast<char>(value);
  } else {
    too_long_ = true;
  }
  if (value == '\n' || eoi) {
    if (!too_long_) Arm();
    message_.clear();
    too_long_ = false;
  }
}

// The message just ended: a marker arms the loop, at once, so that the very
// next byte is its first.
void LoopbackDevice::Arm() {
  const std::string text = Trimmed(message_);
  if (text == kReceive || text == kReceiveSlow) {
    capture_ = Capture::kToLf;
    held_.clear();
  } else if (text == kMarker) {
    capture_ = Capture::kToEoi;
  } else if (text.rfind(std::string(kMarker) + " ", 0) == 0) {
    const std::size_t n = LoopCount(Trimmed(text.substr(4)));
    if (n == 0) return;  // not a marker: the unit is rejected as a command
    capture_ = Capture::kCount;
    left_ = n;
  } else {
    return;
  }
  loop_.clear();
  ends_.clear();
}

// Queued in pieces, each up to a byte that came with EOI, which it ends.
void LoopbackDevice::Finish() {
  capture_ = Capture::kOff;
  last_count_ = loop_.size();
  ClearOutput();
  std::size_t from = 0;
  for (const std::size_t end : ends_) {
    QueueOutput(loop_.substr(from, end + 1 - from), true);
    from = end + 1;
  }
  if (from < loop_.size()) QueueOutput(loop_.substr(from), false);
  loop_.clear();
  ends_.clear();
}

Reply LoopbackDevice::Execute(const ProgramUnit& unit) {
  if (HeaderIs(unit.header, "LOOP") && !unit.query && !unit.has_block) {
    // Armed as the message ended; here only a bad count is an error.
    if (unit.argument.empty() || LoopCount(unit.argument) != 0) return Reply::Ok();
    return Reply::Error(kExe);
  }
  if (HeaderIs(unit.header, "LOOP:COUNt") && unit.query && unit.argument.empty()) {
    return Reply::Ok(std::to_string(last_count_));
  }
  if (unit.query || unit.has_block || !unit.argument.empty()) return Reply::Error(kCme);
  // Armed as the message ended.
  if (HeaderIs(unit.header, kReceive) || HeaderIs(unit.header, kReceiveSlow)) return Reply::Ok();
  const bool slow = HeaderIs(unit.header, kSendSlow);
  if (!slow && !HeaderIs(unit.header, kSend)) return Reply::Error(kCme);
  ClearOutput();
  last_count_ = held_.size();
  if (!held_.empty()) QueueOutput(held_, true);
  held_.clear();
  if (slow) requesting_ = true;
  return Reply::Ok();
}

void LoopbackDevice::OnDeviceClear() {
  capture_ = Capture::kOff;
  loop_.clear();
  ends_.clear();
  held_.clear();
  Ieee4882Device::OnDeviceClear();
}

u8 LoopbackDevice::StatusByte() const {
  return static_cast<u8>(Ieee4882Device::StatusByte() | (requesting_ ? kRequestBit : 0));
}

std::string LoopbackDevice::ModelState() const {
  if (capture_ == Capture::kOff) {
    std::string state = "last loop " + std::to_string(last_count_) + " bytes";
    if (!held_.empty()) state += ", " + std::to_string(held_.size()) + " bytes held for SEND";
    return state;
  }
  return "taking a loop, " + std::to_string(loop_.size()) + " bytes so far";
}

}  // namespace gpbus::sim
