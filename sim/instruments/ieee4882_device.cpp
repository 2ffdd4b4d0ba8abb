#include "instruments/ieee4882_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace gpbus::sim {
namespace {

constexpr std::size_t kDescribeLimit = 80;   // escaped characters of a message in Describe
constexpr std::size_t kReportOutputLimit = 200;
constexpr std::size_t kReportMessages = 5;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// 488.2 white space: every control character but LF, and space.
bool IsSpace(char c) { return static_cast<u8>(c) <= 0x20 && c != '\n'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperText(std::string text) {
  for (char& c : text) c = Upper(c);
  return text;
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> SplitKeywords(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// [:|*]keyword{:keyword}, a keyword a letter followed by letters, digits, '_'.
bool ValidHeader(const std::string& header) {
  std::size_t i = 0;
  if (!header.empty() && (header[0] == '*' || header[0] == ':')) i = 1;
  const std::vector<std::string> keywords = SplitKeywords(header.substr(i));
  if (header[0] == '*' && keywords.size() != 1) return false;
  for (const std::string& k : keywords) {
    if (k.empty() || !IsAlpha(k[0])) return false;
    for (char c : k) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '_') return false;
    }
  }
  return true;
}

// Splits a program message into units; false when a unit is malformed, with
// the units before it kept.
bool SplitMessage(const std::string& s, std::vector<ProgramUnit>* units) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (true) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) return true;
    ProgramUnit unit;
    const std::size_t start = i;
    while (i < n && !IsSpace(s[i]) && s[i] != ';') ++i;
    std::string header = s.substr(start, i - start);
    if (!header.empty() && header.back() == '?') {
      unit.query = true;
      header.pop_back();
    }
    if (header.empty() || !ValidHeader(header)) return false;
    unit.header = UpperText(header);

    std::string argument;
    char quote = 0;
    while (i < n) {
      const char c = s[i];
      if (quote != 0) {
        argument += c;
        if (c == quote) quote = 0;
        ++i;
        continue;
      }
      if (c == ';') break;
      if (c == '"' || c == '\'') {
        quote = c;
        argument += c;
        ++i;
        continue;
      }
      if (c == '#' && i + 1 < n && IsDigit(s[i + 1])) {
        if (unit.has_block) return false;  // one block to a unit
        unit.has_block = true;
        const std::size_t digits = static_cast<std::size_t>(s[i + 1] - '0');
        i += 2;
        if (digits == 0) {
          unit.block = s.substr(i);
          i = n;
          break;
        }
        if (n - i < digits) return false;
        std::size_t length = 0;
        for (std::size_t k = 0; k < digits; ++k, ++i) {
          if (!IsDigit(s[i])) return false;
          length = length * 10 + static_cast<std::size_t>(s[i] - '0');
        }
        if (n - i < length) return false;  // the message ended inside the block
        unit.block = s.substr(i, length);
        i += length;
        continue;
      }
      argument += c;
      ++i;
    }
    if (quote != 0) return false;
    unit.argument = Trim(argument);
    units->push_back(std::move(unit));
    if (i < n) ++i;  // the ';'
  }
}

// *ESE, *SRE and *PRE: a decimal number rounded to an integer from 0 to
// high; the ignored bits are dropped.
template <typename Mask>
Reply ParseMask(const ProgramUnit& unit, unsigned high, unsigned ignored, Mask* mask) {
  double value = 0;
  if (unit.has_block || !ParseDecimal(unit.argument, &value)) return Reply::Error(Ieee4882Device::kCme);
  const double rounded = std::floor(value + 0.5);
  if (rounded < 0 || rounded > high) return Reply::Error(Ieee4882Device::kExe);
  *mask = static_cast<Mask>(static_cast<unsigned>(rounded) & ~ignored);
  return Reply::Ok();
}

std::string BitNames(u8 value, const char* const names[8]) {
  std::string text;
  for (int bit = 7; bit >= 0; --bit) {
    if ((value & (1u << bit)) == 0 || names[bit] == nullptr) continue;
    if (!text.empty()) text += ' ';
    text += names[bit];
  }
  return text.empty() ? HexText(value, 2) : HexText(value, 2) + " (" + text + ")";
}

}  // namespace

const char* MessageEndName(MessageEnd end) {
  switch (end) {
    case MessageEnd::kLf:
      return "LF";
    case MessageEnd::kEoi:
      return "EOI";
    case MessageEnd::kLfEoi:
      return "LF with EOI";
  }
  return "?";
}

namespace {

constexpr struct {
  ResponseEnd end;
  const char* name;
} kResponseEnds[] = {{ResponseEnd::kLfEoi, "lf+eoi"},
                     {ResponseEnd::kLf, "lf"},
                     {ResponseEnd::kEoi, "eoi"},
                     {ResponseEnd::kCrLfEoi, "crlf+eoi"},
                     {ResponseEnd::kCrLf, "crlf"}};

}  // namespace

bool ParseResponseEnd(const std::string& name, ResponseEnd* end) {
  for (const auto& e : kResponseEnds) {
    if (name == e.name) {
      *end = e.end;
      return true;
    }
  }
  return false;
}

const char* ResponseEndName(ResponseEnd end) {
  for (const auto& e : kResponseEnds) {
    if (end == e.end) return e.name;
  }
  return "?";
}

std::string ReceivedMessage::Describe() const {
  std::string shown = EscapeText(text);
  if (shown.size() > kDescribeLimit) {
    shown = shown.substr(0, kDescribeLimit) + "...(" + std::to_string(text.size()) + " bytes)";
  }
  return "\"" + shown + "\" ended by " + MessageEndName(end);
}

std::string EscapeText(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    const u8 b = static_cast<u8>(c);
    switch (c) {
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          text += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", b);
          text += hex;
        }
    }
  }
  return text;
}

bool ParseDecimal(const std::string& text, double* value) {
  // The shape is checked first: strtod would also take "inf", "nan" and hex.
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++mantissa_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  if (i != n) return false;
  const double parsed = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

std::string FormatReal(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%+.6E", value);
  // Some C runtimes print three exponent digits; the instrument sends two.
  std::string s = text;
  const std::size_t e = s.find('E');
  if (e == std::string::npos || e + 2 >= s.size()) return s;
  std::string digits = s.substr(e + 2);
  while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
  return s.substr(0, e + 2) + digits;
}

std::string SerialFor(int primary, int secondary) {
  char text[16];
  if (secondary >= 0) {
    std::snprintf(text, sizeof text, "SIM%02d%02d", primary, secondary);
  } else {
    std::snprintf(text, sizeof text, "SIM%02d", primary);
  }
  return text;
}

std::string DefiniteBlock(const std::string& bytes) {
  const std::string length = std::to_string(bytes.size());
  return "#" + std::to_string(length.size()) + length + bytes;
}

bool HeaderIs(const std::string& header, const char* pattern) {
  const std::vector<std::string> got =
      SplitKeywords(!header.empty() && header[0] == ':' ? header.substr(1) : header);
  const std::vector<std::string> want = SplitKeywords(pattern);
  if (got.size() != want.size()) return false;
  for (std::size_t k = 0; k < got.size(); ++k) {
    std::string short_form;
    for (char c : want[k]) {
      if (c >= 'a' && c <= 'z') break;
      short_form += c;
    }
    if (got[k] != short_form && got[k] != UpperText(want[k])) return false;
  }
  return true;
}

Ieee4882Device::Ieee4882Device(Bus* bus, std::string name, int primary, int secondary,
                               Identity identity)
    : DeviceParty(bus, std::move(name), primary, secondary), identity_(std::move(identity)) {}

std::string Ieee4882Device::IdentityText() const {
  return std::string(kMaker) + "," + identity_.model + "," + identity_.serial + "," +
         identity_.firmware;
}

u8 Ieee4882Device::StatusByte() const {
  u8 status = 0;
  if (OutputWaiting()) status |= kMav;
  if ((esr_ & ese_) != 0) status |= kEsb;
  return status;
}

u8 Ieee4882Device::StatusWithSummary() const {
  const u8 status = StatusByte();
  return (status & sre_ & ~kMss) != 0 ? static_cast<u8>(status | kMss) : status;
}

bool Ieee4882Device::IndividualStatus() const { return (StatusWithSummary() & pre_) != 0; }

// ---- reception

void Ieee4882Device::OnData(u8 value, bool eoi) {
  if (!message_begun_) BeginMessage();
  const char c = static_cast<char>(value);
  switch (state_) {
    case Input::kDefinite:
      input_ += c;
      if (--block_left_ == 0) state_ = Input::kText;
      if (eoi) EndMessage(MessageEnd::kEoi);
      return;
    case Input::kIndefinite:
      if (eoi && c == '\n') {
        EndMessage(MessageEnd::kLfEoi);
        return;
      }
      input_ += c;
      if (eoi) EndMessage(MessageEnd::kEoi);
      return;
    case Input::kHash:
      state_ = Input::kText;
      if (c == '0') {
        input_ += c;
        state_ = Input::kIndefinite;
        if (eoi) EndMessage(MessageEnd::kEoi);
        return;
      }
      if (c >= '1' && c <= '9') {
        input_ += c;
        state_ = Input::kLength;
        length_digits_ = c - '0';
        block_left_ = 0;
        if (eoi) EndMessage(MessageEnd::kEoi);
        return;
      }
      break;  // not a block: an ordinary character
    case Input::kLength:
      if (IsDigit(c)) {
        input_ += c;
        block_left_ = block_left_ * 10 + static_cast<std::size_t>(c - '0');
        if (--length_digits_ == 0) state_ = block_left_ > 0 ? Input::kDefinite : Input::kText;
        if (eoi) EndMessage(MessageEnd::kEoi);
        return;
      }
      state_ = Input::kText;  // a malformed length; the parser rejects the unit
      break;
    case Input::kQuote:
    case Input::kText:
      break;
  }
  if (c == '\n') {
    EndMessage(eoi ? MessageEnd::kLfEoi : MessageEnd::kLf);
    return;
  }
  input_ += c;
  if (state_ == Input::kQuote) {
    if (c == quote_) state_ = Input::kText;
  } else if (c == '"' || c == '\'') {
    state_ = Input::kQuote;
    quote_ = c;
  } else if (c == '#') {
    state_ = Input::kHash;
  }
  if (eoi) EndMessage(MessageEnd::kEoi);
}

// The first byte of a program message interrupts the queries whose
// responses have not been read.
void Ieee4882Device::BeginMessage() {
  message_begun_ = true;
  if (ResponsePending()) {
    SetEvent(kQye);
    DropResponse();
  }
  for (Ended& earlier : ready_) earlier.interrupted = true;
}

// IEEE 488.2: GET interrupts a pending response as a new message does.
void Ieee4882Device::OnTriggerMessage() {
  if (ResponsePending()) {
    SetEvent(kQye);
    DropResponse();
  }
  for (Ended& earlier : ready_) earlier.interrupted = true;
}

void Ieee4882Device::EndMessage(MessageEnd end) {
  messages_.push_back(ReceivedMessage{input_, end});
  if (messages_.size() > kMessageLogLimit) messages_.pop_front();
  ready_.push_back(Ended{std::move(input_), false});
  input_.clear();
  message_begun_ = false;
  state_ = Input::kText;
  length_digits_ = 0;
  block_left_ = 0;
}

void Ieee4882Device::OnDeviceClear() {
  // DeviceParty has cleared the output queue; the status stays as it is.
  input_.clear();
  ready_.clear();
  message_begun_ = false;
  state_ = Input::kText;
  length_digits_ = 0;
  block_left_ = 0;
  pending_output_.clear();
  DiscardResponse();
}

// ---- execution

void Ieee4882Device::Tick() {
  while (!ready_.empty()) {
    const Ended message = std::move(ready_.front());
    ready_.pop_front();
    RunMessage(message);
  }
  // Told to talk with nothing to say: the read is unterminated.
  const bool talking = talker() && !bus()->atn() && !serial_poll_mode();
  if (talking && !talking_ && !ResponsePending()) SetEvent(kQye);
  talking_ = talking;
  UpdateServiceRequest();
}

void Ieee4882Device::RunMessage(const Ended& message) {
  std::vector<ProgramUnit> units;
  const bool well_formed = SplitMessage(message.text, &units);
  if (units.empty() && well_formed) return;  // an empty message does nothing
  std::string response;
  bool answered = false;
  bool stopped = false;
  for (const ProgramUnit& unit : units) {
    const Reply reply = unit.header[0] == '*' ? ExecuteCommon(unit) : Execute(unit);
    if (reply.error != 0) {
      SetEvent(reply.error);
      if ((reply.error & kCme) != 0) {
        stopped = true;
        break;
      }
      continue;
    }
    if (!unit.query) continue;
    if (answered) response += ';';
    response += reply.text;
    answered = true;
  }
  if (!well_formed && !stopped) SetEvent(kCme);
  if (!answered) return;
  if (message.interrupted) {
    SetEvent(kQye);
  } else {
    SendResponse(response + "\n");
  }
}

Reply Ieee4882Device::Execute(const ProgramUnit&) { return Reply::Error(kCme); }

Reply Ieee4882Device::ExecuteCommon(const ProgramUnit& unit) {
  const std::string& h = unit.header;
  const bool bare = unit.argument.empty() && !unit.has_block;
  if (unit.query) {
    if (!bare) return Reply::Error(kCme);
    if (h == "*IDN") return Reply::Ok(IdentityText());
    if (h == "*ESE") return Reply::Ok(std::to_string(ese_));
    if (h == "*SRE") return Reply::Ok(std::to_string(sre_));
    if (h == "*ESR") {
      const u8 value = esr_;
      esr_ = 0;
      return Reply::Ok(std::to_string(value));
    }
    if (h == "*STB") return Reply::Ok(std::to_string(StatusWithSummary()));
    if (h == "*PRE") return Reply::Ok(std::to_string(pre_));
    if (h == "*OPC") return Reply::Ok("1");  // every operation is over when its unit is
    if (h == "*TST") return Reply::Ok("0");
    return Reply::Error(kCme);
  }
  if (h == "*ESE") return ParseMask(unit, 0xFF, 0, &ese_);
  if (h == "*SRE") return ParseMask(unit, 0xFF, kMss, &sre_);
  if (h == "*PRE") return ParseMask(unit, 0xFFFF, 0, &pre_);
  if (!bare) return Reply::Error(kCme);
  if (h == "*RST") {
    ResetSettings();
  } else if (h == "*CLS") {
    esr_ = 0;
  } else if (h == "*OPC") {
    SetEvent(kOpc);
  } else if (h == "*TRG") {
    OnTrigger();
  } else if (h != "*WAI") {
    return Reply::Error(kCme);
  }
  return Reply::Ok();
}

// ---- output and status

void Ieee4882Device::set_response_framing(std::string eos, bool eoi) {
  framed_ = true;
  eos_ = std::move(eos);
  eoi_ = eoi;
}

void Ieee4882Device::QueueResponse(const std::string& message) {
  std::string bytes = message;
  const bool lf_last = !bytes.empty() && bytes.back() == '\n';
  if (framed_) {
    if (lf_last) bytes.pop_back();
    bytes += eos_;
    if (bytes.empty() && eoi_) bytes = "\n";  // EOI needs a byte to go with
    pending_output_ += bytes;
    QueueOutput(bytes, eoi_);
    return;
  }
  switch (response_end_) {
    case ResponseEnd::kLfEoi:
    case ResponseEnd::kLf:
      break;
    case ResponseEnd::kEoi:
      if (lf_last && bytes.size() > 1) bytes.pop_back();  // an empty answer keeps its LF to carry EOI
      break;
    case ResponseEnd::kCrLfEoi:
    case ResponseEnd::kCrLf:
      if (lf_last) bytes.insert(bytes.size() - 1, 1, '\r');
      break;
  }
  const bool eoi = response_end_ != ResponseEnd::kLf && response_end_ != ResponseEnd::kCrLf;
  pending_output_ += bytes;
  QueueOutput(bytes, eoi);
}

void Ieee4882Device::OnOutputSent() {
  if (!pending_output_.empty()) pending_output_.erase(0, 1);
}

void Ieee4882Device::DropResponse() {
  ClearOutput();
  pending_output_.clear();
  DiscardResponse();
}

// Service is requested when the summary turns true; a serial poll withdraws
// the request and only a new rise raises it again. A summary that falls
// before the poll withdraws it too.
void Ieee4882Device::UpdateServiceRequest() {
  const bool summary = (StatusByte() & sre_ & ~kMss) != 0;
  if (summary && !summary_) RequestService(true);
  if (!summary && RequestingService()) RequestService(false);
  summary_ = summary;
}

std::string Ieee4882Device::Report() const {
  static const char* const kStatusNames[8] = {nullptr, nullptr, nullptr, nullptr,
                                              "MAV",   "ESB",   "MSS",   nullptr};
  static const char* const kEventNames[8] = {"OPC", "RQC", "QYE", "DDE",
                                             "EXE", "CME", "URQ", "PON"};
  std::string text = Name() + " at " + std::to_string(primary());
  if (secondary() >= 0) text += " secondary " + std::to_string(secondary());
  text += ": " + IdentityText() + "\n";
  if (framed_) {
    text += "  responses end with \"" + EscapeText(eos_) + "\"" + (eoi_ ? " and EOI\n" : ", no EOI\n");
  } else if (response_end_ != ResponseEnd::kLfEoi) {
    text += std::string("  responses end with ") + ResponseEndName(response_end_) + "\n";
  }
  text += "  ";
  text += remote() ? "remote" : "local";
  if (lockout()) text += ", lockout";
  if (listener()) text += ", listener";
  if (talker()) text += ", talker";
  text += RequestingService() ? ", SRQ on\n" : "\n";
  text += "  status byte " + BitNames(StatusWithSummary(), kStatusNames) + ", *SRE " + HexText(sre_, 2) + "\n";
  text += "  ESR " + BitNames(esr_, kEventNames) + ", *ESE " + HexText(ese_, 2) + "\n";
  const std::string model = ModelState();
  if (!model.empty()) text += "  " + model + "\n";
  if (messages_.empty()) {
    text += "  no messages received\n";
  } else {
    const std::size_t shown = std::min(messages_.size(), kReportMessages);
    text += "  last " + std::to_string(shown) + " of " + std::to_string(messages_.size()) +
            " messages:\n";
    for (std::size_t k = messages_.size() - shown; k < messages_.size(); ++k) {
      text += "    " + messages_[k].Describe() + "\n";
    }
  }
  if (pending_output_.empty()) {
    text += "  no output waiting\n";
  } else {
    std::string shown = EscapeText(pending_output_);
    if (shown.size() > kReportOutputLimit) shown = shown.substr(0, kReportOutputLimit) + "...";
    text += "  output waiting (" + std::to_string(pending_output_.size()) + " bytes): \"" + shown +
            "\"\n";
  }
  return text;
}

}  // namespace gpbus::sim
