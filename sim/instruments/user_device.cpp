#include "instruments/user_device.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace gpbus::sim {
namespace {

// Units longer than this never match a pattern: the matcher's table grows
// with the product of the lengths.
constexpr std::size_t kPatternTextLimit = 4096;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (Blank(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += Upper(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The ends k of the decimal numbers that start at text[j] (sign, digits,
// point, exponent, as ParseDecimal takes them), in one pass.
std::vector<std::size_t> NumberEnds(const std::string& text, std::size_t j) {
  std::vector<std::size_t> ends;
  const std::size_t n = text.size();
  std::size_t i = j;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  bool digits = false;
  while (i < n && Digit(text[i])) {
    ++i;
    digits = true;
    ends.push_back(i);
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (digits) ends.push_back(i);
    while (i < n && Digit(text[i])) {
      ++i;
      digits = true;
      ends.push_back(i);
    }
  }
  if (!digits || i >= n || (text[i] != 'E' && text[i] != 'e')) return ends;
  ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < n && Digit(text[i])) ends.push_back(++i);
  return ends;
}

}  // namespace

std::string UnitText(const ProgramUnit& unit) {
  std::string text = unit.header + (unit.query ? "?" : "");
  const std::string argument = Collapse(unit.argument);
  if (!argument.empty()) text += " " + argument;
  return text;
}

bool MatchPattern(const std::string& pattern, const std::string& text) {
  if (text.size() > kPatternTextLimit) return false;
  const std::size_t p = pattern.size();
  const std::size_t t = text.size();
  // done[i][j]: pattern from i matches text from j; filled from the ends.
  std::vector<std::vector<char>> done(p + 1, std::vector<char>(t + 1, 0));
  done[p][t] = 1;
  for (std::size_t i = p; i-- > 0;) {
    for (std::size_t j = t + 1; j-- > 0;) {
      const char c = pattern[i];
      bool ok = false;
      if (c == '*') {
        ok = done[i + 1][j] || (j < t && done[i][j + 1]);
      } else if (c == '#') {
        if (j < t) {
          for (std::size_t k : NumberEnds(text, j)) ok = ok || done[i + 1][k];
        }
      } else {
        ok = j < t && Upper(c) == text[j] && done[i + 1][j + 1];
      }
      done[i][j] = ok ? 1 : 0;
    }
  }
  return done[0][0] != 0;
}

bool MatchesUnit(const UnitMatch& match, const ProgramUnit& unit) {
  if (match.pattern) return MatchPattern(Collapse(match.text), UnitText(unit));
  std::string header = match.text;
  std::string argument;
  const std::size_t blank = match.text.find_first_of(" \t");
  if (blank != std::string::npos) {
    header = match.text.substr(0, blank);
    argument = Collapse(match.text.substr(blank));
  }
  const bool query = !header.empty() && header.back() == '?';
  if (query) header.pop_back();
  if (query != unit.query || unit.has_block || header.empty()) return false;
  // Common commands have no short form: compare them whole.
  if (header[0] == '*' ? Collapse(header) != unit.header : !HeaderIs(unit.header, header.c_str())) return false;
  return argument == Collapse(unit.argument);
}

UserDevice::UserDevice(Bus* bus, int primary, int secondary, DeviceDescription description)
    : Ieee4882Device(bus, description.name, primary, secondary, Identity{"DEVICE", SerialFor(primary, secondary), "1.0"}),
      description_(std::move(description)) {
  if (description_.eos != "\n" || !description_.eoi) set_response_framing(description_.eos, description_.eoi);
  u8 enable = 0;
  for (const DeviceDescription::Srq& s : description_.srqs) {
    enable = static_cast<u8>(enable | (s.when == DeviceDescription::SrqWhen::kReady ? kMav : s.bit));
  }
  set_service_enable(enable);
  ResetSettings();
}

std::string UserDevice::IdentityText() const {
  return description_.idn.empty() ? Ieee4882Device::IdentityText() : description_.idn;
}

void UserDevice::ResetSettings() {
  values_.clear();
  for (const DeviceDescription::Rule& r : description_.rules) values_.push_back(r.from);
  timed_.clear();
}

bool UserDevice::ReadyForData() { return !description_.holdoff_forever && NowUs() >= ready_at_us_; }

void UserDevice::OnData(u8 value, bool eoi) {
  Ieee4882Device::OnData(value, eoi);
  ready_at_us_ = NowUs() + static_cast<u64>(description_.holdoff_ms) * 1000;
}

u8 UserDevice::StatusByte() const { return static_cast<u8>(Ieee4882Device::StatusByte() | condition_bits_); }

void UserDevice::NoteDelay(u32 ms) {
  message_delay_ms_ = message_delay_set_ ? std::max(message_delay_ms_, ms) : ms;
  message_delay_set_ = true;
}

std::string UserDevice::TakeReading(std::size_t rule) {
  const DeviceDescription::Rule& r = description_.rules[rule];
  const double value = values_[rule];
  double next = value + r.step;
  if (r.has_to && ((r.step > 0 && next > r.to) || (r.step < 0 && next < r.to))) next = r.from;
  values_[rule] = next;
  for (const DeviceDescription::Srq& s : description_.srqs) {
    if ((s.when == DeviceDescription::SrqWhen::kAbove && value > s.limit) ||
        (s.when == DeviceDescription::SrqWhen::kBelow && value < s.limit)) {
      condition_bits_ = static_cast<u8>(condition_bits_ | s.bit);
    }
  }
  if (r.decimals < 0) return FormatReal(value);
  // Room for the largest double in fixed notation: 309 digits, sign, point, decimals.
  char text[400];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, r.decimals);
  return end.ec == std::errc() ? std::string(text, end.ptr) : FormatReal(value);
}

Reply UserDevice::Execute(const ProgramUnit& unit) {
  bool scheduled = false;
  for (const DeviceDescription::Srq& s : description_.srqs) {
    if (s.when != DeviceDescription::SrqWhen::kOn || !MatchesUnit(s.match, unit)) continue;
    scheduled = true;
    if (s.after_ms == 0) {
      condition_bits_ = static_cast<u8>(condition_bits_ | s.bit);
    } else {
      timed_.push_back({NowUs() + static_cast<u64>(s.after_ms) * 1000, s.bit});
    }
  }
  if (description_.silent) return Reply::Ok();
  for (std::size_t i = 0; i < description_.rules.size(); ++i) {
    const DeviceDescription::Rule& r = description_.rules[i];
    const bool for_queries = r.kind != DeviceDescription::RuleKind::kAccept;
    if (for_queries != unit.query || !MatchesUnit(r.match, unit)) continue;
    if (r.kind == DeviceDescription::RuleKind::kAccept) return Reply::Ok();
    NoteDelay(r.has_delay ? r.delay_ms : description_.delay_ms);
    return Reply::Ok(r.kind == DeviceDescription::RuleKind::kReply ? r.text : TakeReading(i));
  }
  // A command that starts a timed request is taken as the device's own.
  if (scheduled && !unit.query) return Reply::Ok();
  return Reply::Error(kCme);
}

void UserDevice::SendResponse(const std::string& message) {
  const u32 ms = message_delay_set_ ? message_delay_ms_ : description_.delay_ms;
  message_delay_set_ = false;
  if (description_.silent) return;
  if (ms == 0) {
    QueueResponse(message);
    return;
  }
  delayed_ = true;
  delayed_message_ = message;
  delayed_until_us_ = NowUs() + static_cast<u64>(ms) * 1000;
}

void UserDevice::Tick() {
  const u64 now = NowUs();
  if (delayed_ && now >= delayed_until_us_) {
    delayed_ = false;
    QueueResponse(delayed_message_);
  }
  for (std::size_t i = 0; i < timed_.size();) {
    if (timed_[i].due_us <= now) {
      condition_bits_ = static_cast<u8>(condition_bits_ | timed_[i].bit);
      timed_.erase(timed_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // A message's delay belongs to that message alone, answered or not.
  message_delay_set_ = false;
  Ieee4882Device::Tick();
}

std::string UserDevice::ModelState() const {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (description_.silent) add("never answers");
  if (description_.holdoff_forever) add("holds every data byte off");
  if (description_.holdoff_ms != 0) add("hold-off " + std::to_string(description_.holdoff_ms) + " ms");
  if (description_.delay_ms != 0) add("answers after " + std::to_string(description_.delay_ms) + " ms");
  for (std::size_t i = 0; i < description_.rules.size(); ++i) {
    if (description_.rules[i].kind == DeviceDescription::RuleKind::kReading) {
      add("next reading for \"" + description_.rules[i].match.text + "\" " + FormatReal(values_[i]));
    }
  }
  if (condition_bits_ != 0) add("conditions " + HexText(condition_bits_, 2));
  if (!timed_.empty()) add(std::to_string(timed_.size()) + " service requests to come");
  if (delayed_) add("a response due at " + std::to_string(delayed_until_us_) + " us");
  return text;
}

}  // namespace gpbus::sim
