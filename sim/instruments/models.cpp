#include "instruments/models.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "instruments/loopback.h"

namespace gpbus::sim {
namespace {

constexpr const char* kFirmware = "1.0";

std::string SerialFor(const std::string& given, int primary, int secondary) {
  return given.empty() ? gpbus::sim::SerialFor(primary, secondary) : given;
}

bool Bare(const ProgramUnit& unit) { return unit.argument.empty() && !unit.has_block; }

// A whole number in [low, high] given as 488.2 decimal data.
bool ParseWhole(const std::string& text, double low, double high, double* value) {
  double parsed = 0;
  if (!ParseDecimal(text, &parsed) || parsed != std::floor(parsed)) return false;
  if (parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

// ---- meter

Meter::Meter(Bus* bus, int primary, int secondary, MeterSettings settings)
    : Ieee4882Device(bus, settings.name, primary, secondary,
                     Identity{"DMM 100", SerialFor(settings.serial, primary, secondary), kFirmware}),
      settings_(std::move(settings)),
      source_(settings_.value) {}

void Meter::TakeReading() {
  reading_ = source_;
  has_reading_ = true;
  ++readings_;
  source_ += settings_.step;
}

void Meter::ResetSettings() {
  source_ = settings_.value;
  has_reading_ = false;
}

Reply Meter::Execute(const ProgramUnit& unit) {
  const std::string& h = unit.header;
  if (HeaderIs(h, "MEASure") || HeaderIs(h, "MEASure:VOLTage:DC") || HeaderIs(h, "READ")) {
    if (!unit.query || !Bare(unit)) return Reply::Error(kCme);
    TakeReading();
    return Reply::Ok(FormatReal(reading_));
  }
  if (HeaderIs(h, "FETCh")) {
    if (!unit.query || !Bare(unit)) return Reply::Error(kCme);
    if (!has_reading_) return Reply::Error(kExe);  // nothing measured yet
    return Reply::Ok(FormatReal(reading_));
  }
  if (HeaderIs(h, "VALue")) {
    if (unit.query) return Bare(unit) ? Reply::Ok(FormatReal(source_)) : Reply::Error(kCme);
    double value = 0;
    if (unit.has_block || !ParseDecimal(unit.argument, &value)) return Reply::Error(kCme);
    source_ = value;
    return Reply::Ok();
  }
  return Reply::Error(kCme);
}

std::string Meter::ModelState() const {
  std::string text = "source " + FormatReal(source_) + ", " + std::to_string(readings_) + " readings";
  if (has_reading_) text += ", last " + FormatReal(reading_);
  return text;
}

// ---- block source and sink

BlockDevice::BlockDevice(Bus* bus, int primary, int secondary, BlockSettings settings)
    : Ieee4882Device(bus, settings.name, primary, secondary,
                     Identity{"BLK 200", SerialFor(settings.serial, primary, secondary), kFirmware}),
      settings_(std::move(settings)),
      size_(settings_.size) {}

Reply BlockDevice::Execute(const ProgramUnit& unit) {
  const std::string& h = unit.header;
  if (HeaderIs(h, "DATA")) {
    if (unit.query) {
      if (!Bare(unit)) return Reply::Error(kCme);
      std::string bytes(size_, '\0');
      for (std::size_t i = 0; i < size_; ++i) bytes[i] = static_cast<char>(i % 256);
      return Reply::Ok(DefiniteBlock(bytes));
    }
    if (!unit.has_block || !unit.argument.empty()) return Reply::Error(kCme);
    unsigned sum = 0;
    for (char c : unit.block) sum = (sum + static_cast<u8>(c)) % 65536;
    received_count_ = unit.block.size();
    received_sum_ = sum;
    return Reply::Ok();
  }
  if (HeaderIs(h, "DATA:SIZE")) {
    if (unit.query) return Bare(unit) ? Reply::Ok(std::to_string(size_)) : Reply::Error(kCme);
    double value = 0;
    if (unit.has_block || !ParseDecimal(unit.argument, &value)) return Reply::Error(kCme);
    if (!ParseWhole(unit.argument, 0, static_cast<double>(kMaxSize), &value)) {
      return Reply::Error(kExe);
    }
    size_ = static_cast<std::size_t>(value);
    return Reply::Ok();
  }
  if (HeaderIs(h, "DATA:COUNt") && unit.query && Bare(unit)) {
    return Reply::Ok(std::to_string(received_count_));
  }
  if (HeaderIs(h, "DATA:SUM") && unit.query && Bare(unit)) {
    return Reply::Ok(std::to_string(received_sum_));
  }
  return Reply::Error(kCme);
}

void BlockDevice::OnOutputSent() {
  Ieee4882Device::OnOutputSent();
  next_byte_at_us_ = NowUs() + settings_.pace_us;
}

std::string BlockDevice::ModelState() const {
  return "block size " + std::to_string(size_) + ", last block received " +
         std::to_string(received_count_) + " bytes, sum " + std::to_string(received_sum_);
}

// ---- slow device

SlowDevice::SlowDevice(Bus* bus, int primary, int secondary, SlowSettings settings)
    : Ieee4882Device(bus, settings.name, primary, secondary,
                     Identity{"SLOW 300", SerialFor(settings.serial, primary, secondary), kFirmware}),
      holdoff_us_(static_cast<u64>(settings.holdoff_ms) * 1000),
      pattern_us_(std::move(settings.pattern_us)) {}

void SlowDevice::OnData(u8 value, bool eoi) {
  Ieee4882Device::OnData(value, eoi);
  u64 holdoff = holdoff_us_;
  if (!pattern_us_.empty()) {
    holdoff = pattern_us_[next_in_pattern_];
    next_in_pattern_ = (next_in_pattern_ + 1) % pattern_us_.size();
  }
  ready_at_us_ = NowUs() + holdoff;
}

void SlowDevice::SendResponse(const std::string& message) {
  delayed_ = true;
  delayed_message_ = message;
  delayed_until_us_ = NowUs() + holdoff_us_;
}

void SlowDevice::Tick() {
  if (delayed_ && NowUs() >= delayed_until_us_) {
    delayed_ = false;
    QueueResponse(delayed_message_);
  }
  Ieee4882Device::Tick();
}

Reply SlowDevice::Execute(const ProgramUnit& unit) {
  if (HeaderIs(unit.header, "ECHO") && unit.query && !unit.has_block) {
    return Reply::Ok(unit.argument);
  }
  return Reply::Error(kCme);
}

std::string SlowDevice::ModelState() const {
  std::string text = "hold-off " + std::to_string(holdoff_us_ / 1000) + " ms";
  if (delayed_) text += ", a response due at " + std::to_string(delayed_until_us_) + " us";
  return text;
}

// ---- silent device

SilentDevice::SilentDevice(Bus* bus, int primary, int secondary, SilentSettings settings)
    : Ieee4882Device(bus, settings.name, primary, secondary,
                     Identity{"SILENT 400", SerialFor(settings.serial, primary, secondary),
                              kFirmware}) {}

// ---- factory

namespace {

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// Checks every option against the kind's names; reads the common ones.
bool CheckOptions(const std::string& kind, const std::map<std::string, std::string>& options,
                  const std::set<std::string>& own, std::string* name, std::string* serial,
                  std::string* error) {
  for (const auto& [key, value] : options) {
    ResponseEnd end;
    if (key == "name") {
      if (value.empty()) return Fail(error, kind + ": option name is empty");
      *name = value;
    } else if (key == "serial") {
      *serial = value;
    } else if (key == "end") {
      if (!ParseResponseEnd(value, &end)) {
        return Fail(error, kind + ": option end=\"" + value + "\" is not one of lf+eoi, lf, eoi, crlf+eoi, crlf");
      }
    } else if (own.count(key) == 0) {
      std::string known = "name, serial, end";
      for (const std::string& k : own) known += ", " + k;
      return Fail(error, kind + ": unknown option \"" + key + "\" (known: " + known + ")");
    }
  }
  return true;
}

bool NumberOption(const std::string& kind, const std::map<std::string, std::string>& options,
                  const char* key, double* value, std::string* error) {
  const auto it = options.find(key);
  if (it == options.end()) return true;
  if (!ParseDecimal(it->second, value)) {
    return Fail(error, kind + ": option " + key + "=\"" + it->second + "\" is not a number");
  }
  return true;
}

// The slow device's hold-off pattern: whole numbers of microseconds, comma-separated.
bool PatternOption(const std::string& kind, const std::map<std::string, std::string>& options,
                   std::vector<u32>* pattern, std::string* error) {
  const auto it = options.find("pattern_us");
  if (it == options.end()) return true;
  const std::string& text = it->second;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    double us = 0;
    if (pattern->size() >= SlowDevice::kMaxPattern ||
        !ParseWhole(text.substr(at, end - at), 0, SlowDevice::kMaxPatternUs, &us)) {
      return Fail(error, kind + ": option pattern_us=\"" + text +
                             "\" is not at most 64 whole numbers from 0 to 1000000, comma-separated");
    }
    pattern->push_back(static_cast<u32>(us));
    at = end + 1;
  }
  return true;
}

bool WholeOption(const std::string& kind, const std::map<std::string, std::string>& options,
                 const char* key, double high, double* value, std::string* error) {
  const auto it = options.find(key);
  if (it == options.end()) return true;
  if (!ParseWhole(it->second, 0, high, value)) {
    char range[32];
    std::snprintf(range, sizeof range, "%.0f", high);
    return Fail(error, kind + ": option " + key + "=\"" + it->second +
                           "\" is not a whole number from 0 to " + range);
  }
  return true;
}

}  // namespace

namespace {

std::unique_ptr<Ieee4882Device> MakeKind(const std::string& kind, Bus* bus, int primary, int secondary,
                                         const std::map<std::string, std::string>& options,
                                         std::string* error);

}  // namespace

std::unique_ptr<DeviceParty> MakeInstrument(const std::string& kind, Bus* bus, int primary,
                                            int secondary,
                                            const std::map<std::string, std::string>& options,
                                            std::string* error) {
  std::unique_ptr<Ieee4882Device> device = MakeKind(kind, bus, primary, secondary, options, error);
  ResponseEnd end = ResponseEnd::kLfEoi;
  const auto it = options.find("end");
  if (device && it != options.end() && ParseResponseEnd(it->second, &end)) device->set_response_end(end);
  return device;
}

namespace {

std::unique_ptr<Ieee4882Device> MakeKind(const std::string& kind, Bus* bus, int primary, int secondary,
                                         const std::map<std::string, std::string>& options,
                                         std::string* error) {
  if (kind != "meter" && kind != "block" && kind != "slow" && kind != "silent" && kind != "loopback") {
    Fail(error, "unknown instrument kind \"" + kind + "\" (known: meter, block, slow, silent, loopback)");
    return nullptr;
  }
  if (primary < 0 || primary > 30) {
    Fail(error, kind + ": primary address " + std::to_string(primary) + " is not from 0 to 30");
    return nullptr;
  }
  if (secondary < -1 || secondary > 30) {
    Fail(error, kind + ": secondary address " + std::to_string(secondary) +
                    " is not from 0 to 30 (or -1 for none)");
    return nullptr;
  }
  std::string name = kind;
  std::string serial;
  if (kind == "meter") {
    MeterSettings s;
    if (!CheckOptions(kind, options, {"value", "step"}, &name, &serial, error) ||
        !NumberOption(kind, options, "value", &s.value, error) ||
        !NumberOption(kind, options, "step", &s.step, error)) {
      return nullptr;
    }
    s.name = name;
    s.serial = serial;
    return std::make_unique<Meter>(bus, primary, secondary, s);
  }
  if (kind == "block") {
    BlockSettings s;
    double size = static_cast<double>(s.size);
    double pace = 0;
    if (!CheckOptions(kind, options, {"size", "pace_us"}, &name, &serial, error) ||
        !WholeOption(kind, options, "size", static_cast<double>(BlockDevice::kMaxSize), &size,
                     error) ||
        !WholeOption(kind, options, "pace_us", BlockDevice::kMaxPaceUs, &pace, error)) {
      return nullptr;
    }
    s.name = name;
    s.serial = serial;
    s.size = static_cast<std::size_t>(size);
    s.pace_us = static_cast<u32>(pace);
    return std::make_unique<BlockDevice>(bus, primary, secondary, s);
  }
  if (kind == "slow") {
    SlowSettings s;
    double holdoff = s.holdoff_ms;
    if (!CheckOptions(kind, options, {"holdoff_ms", "pattern_us"}, &name, &serial, error) ||
        !WholeOption(kind, options, "holdoff_ms", SlowDevice::kMaxHoldoffMs, &holdoff, error) ||
        !PatternOption(kind, options, &s.pattern_us, error)) {
      return nullptr;
    }
    s.name = name;
    s.serial = serial;
    s.holdoff_ms = static_cast<u32>(holdoff);
    return std::make_unique<SlowDevice>(bus, primary, secondary, s);
  }
  if (kind == "loopback") {
    LoopbackSettings s;
    if (!CheckOptions(kind, options, {}, &name, &serial, error)) return nullptr;
    s.name = name;
    s.serial = serial;
    return std::make_unique<LoopbackDevice>(bus, primary, secondary, s);
  }
  SilentSettings s;
  if (!CheckOptions(kind, options, {}, &name, &serial, error)) return nullptr;
  s.name = name;
  s.serial = serial;
  return std::make_unique<SilentDevice>(bus, primary, secondary, s);
}

}  // namespace

}  // namespace gpbus::sim
