#include "board/device_items.h"

#include <cmath>

namespace gpbus::sim {
namespace {

constexpr int kMaxDecimals = 15;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words after an item's name, taken one by one.
class Cursor {
 public:
  explicit Cursor(const std::vector<Word>& words) : words_(words) {}
  bool done() const { return next_ >= words_.size(); }
  const Word& peek() const { return words_[next_]; }
  const Word& take() { return words_[next_++]; }
  // The next word when it is the keyword (unquoted), taken.
  bool TakeKeyword(const char* keyword) {
    if (done() || peek().quoted || peek().text != keyword) return false;
    ++next_;
    return true;
  }

 private:
  const std::vector<Word>& words_;
  std::size_t next_ = 1;
};

bool Fail(std::string* problem, std::string text) {
  *problem = std::move(text);
  return false;
}

bool TakeText(Cursor& c, const char* what, std::string* text, std::string* problem) {
  if (c.done()) return Fail(problem, std::string("expected ") + what);
  *text = c.take().text;
  return true;
}

bool TakeNumber(Cursor& c, const char* what, double* value, std::string* problem) {
  if (c.done()) return Fail(problem, std::string("expected ") + what + " (a number)");
  const Word& w = c.take();
  if (!ParseDecimal(w.text, value)) return Fail(problem, std::string(what) + " '" + w.text + "' is not a number");
  return true;
}

bool TakeMs(Cursor& c, const char* what, u32* ms, std::string* problem) {
  double value = 0;
  if (c.done()) return Fail(problem, std::string("expected ") + what + " in milliseconds");
  const Word& w = c.take();
  if (!ParseDecimal(w.text, &value) || value != std::floor(value) || value < 0 || value > DeviceDescription::kMaxMs) {
    return Fail(problem, std::string(what) + " '" + w.text + "' is not a whole number of milliseconds from 0 to " +
                             std::to_string(DeviceDescription::kMaxMs));
  }
  *ms = static_cast<u32>(value);
  return true;
}

bool TakeBit(Cursor& c, u8* bit, std::string* problem) {
  double value = 0;
  if (c.done() || !ParseDecimal(c.peek().text, &value) || value != std::floor(value) || value < 0 || value > 7 ||
      value == 6) {
    return Fail(problem, "bit " + (c.done() ? std::string() : "'" + c.peek().text + "' ") +
                             "is not a status byte bit from 0 to 7 other than 6 (RQS)");
  }
  c.take();
  *bit = static_cast<u8>(1u << static_cast<int>(value));
  return true;
}

bool Query(const std::string& text) {
  const std::size_t blank = text.find_first_of(" \t");
  const std::string header = text.substr(0, blank);
  return !header.empty() && header.back() == '?';
}

// [pattern] "text": what the rule matches; queries must end their header
// with '?' (a pattern must hold one), commands must not.
bool TakeMatch(Cursor& c, bool query, UnitMatch* match, std::string* problem) {
  match->pattern = c.TakeKeyword("pattern");
  if (c.done()) return Fail(problem, "expected the text it matches, in quotes");
  match->text = c.take().text;
  if (match->text.empty()) return Fail(problem, "the text it matches is empty");
  const bool has_query = match->pattern ? match->text.find('?') != std::string::npos : Query(match->text);
  if (query && !has_query) return Fail(problem, "\"" + match->text + "\" is no query (no '?')");
  if (!query && has_query && !match->pattern) {
    return Fail(problem, "\"" + match->text + "\" is a query: give it a reply");
  }
  return true;
}

bool TakeDelay(Cursor& c, DeviceDescription::Rule* rule, std::string* problem) {
  if (!c.TakeKeyword("delay")) return true;
  rule->has_delay = true;
  return TakeMs(c, "delay", &rule->delay_ms, problem);
}

bool Finished(Cursor& c, std::string* problem) {
  if (c.done()) return true;
  return Fail(problem, "unexpected '" + c.peek().text + "'");
}

bool Reading(Cursor& c, DeviceDescription* description, std::string* problem) {
  DeviceDescription::Rule rule;
  rule.kind = DeviceDescription::RuleKind::kReading;
  if (!TakeMatch(c, true, &rule.match, problem)) return false;
  bool has_from = false;
  while (!c.done()) {
    if (c.TakeKeyword("from")) {
      if (!TakeNumber(c, "from", &rule.from, problem)) return false;
      has_from = true;
    } else if (c.TakeKeyword("step")) {
      if (!TakeNumber(c, "step", &rule.step, problem)) return false;
    } else if (c.TakeKeyword("to")) {
      if (!TakeNumber(c, "to", &rule.to, problem)) return false;
      rule.has_to = true;
    } else if (c.TakeKeyword("fixed")) {
      double decimals = 0;
      if (!TakeNumber(c, "fixed", &decimals, problem)) return false;
      if (decimals != std::floor(decimals) || decimals < 0 || decimals > kMaxDecimals) {
        return Fail(problem, "fixed takes the number of decimals, 0 to " + std::to_string(kMaxDecimals));
      }
      rule.decimals = static_cast<int>(decimals);
    } else if (c.peek().text == "delay" && !c.peek().quoted) {
      if (!TakeDelay(c, &rule, problem)) return false;
    } else {
      return Fail(problem, "unexpected '" + c.peek().text + "' (a reading takes from, step, to, fixed, delay)");
    }
  }
  if (!has_from) return Fail(problem, "a reading needs from <first value>");
  if (rule.has_to && ((rule.step > 0 && rule.to < rule.from) || (rule.step < 0 && rule.to > rule.from))) {
    return Fail(problem, "to lies behind from: the step never reaches it");
  }
  description->rules.push_back(rule);
  return true;
}

bool Srq(Cursor& c, DeviceDescription* description, std::string* problem) {
  DeviceDescription::Srq srq;
  if (c.TakeKeyword("on")) {
    srq.when = DeviceDescription::SrqWhen::kOn;
    srq.match.pattern = c.TakeKeyword("pattern");
    if (!TakeText(c, "the text it matches, in quotes", &srq.match.text, problem)) return false;
    if (c.TakeKeyword("after") && !TakeMs(c, "after", &srq.after_ms, problem)) return false;
  } else if (c.TakeKeyword("above")) {
    srq.when = DeviceDescription::SrqWhen::kAbove;
    if (!TakeNumber(c, "above", &srq.limit, problem)) return false;
  } else if (c.TakeKeyword("below")) {
    srq.when = DeviceDescription::SrqWhen::kBelow;
    if (!TakeNumber(c, "below", &srq.limit, problem)) return false;
  } else if (c.TakeKeyword("ready")) {
    srq.when = DeviceDescription::SrqWhen::kReady;
    description->srqs.push_back(srq);
    return Finished(c, problem);
  } else {
    return Fail(problem, "expected: srq on \"<text>\" [after <ms>] | above <number> | below <number> | ready");
  }
  if (c.TakeKeyword("bit") && !TakeBit(c, &srq.bit, problem)) return false;
  description->srqs.push_back(srq);
  return Finished(c, problem);
}

bool YesNo(Cursor& c, const char* item, bool* value, std::string* problem) {
  if (c.TakeKeyword("yes")) {
    *value = true;
  } else if (c.TakeKeyword("no")) {
    *value = false;
  } else {
    return Fail(problem, std::string("expected: ") + item + " yes|no");
  }
  return Finished(c, problem);
}

constexpr const char* kItems[] = {"name", "idn",   "reply",   "accept", "reading", "srq",
                                  "eos",  "eoi",   "holdoff", "delay",  "silent"};

}  // namespace

bool SplitLine(const std::string& line, std::vector<Word>* words, std::string* problem) {
  words->clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Word w;
    if (c != '"') {
      while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#' && line[i] != '"') {
        w.text += line[i++];
      }
      words->push_back(std::move(w));
      continue;
    }
    w.quoted = true;
    ++i;
    for (;;) {
      if (i >= n) return Fail(problem, "a text in quotes has no closing quote");
      const char d = line[i++];
      if (d == '"') break;
      if (d != '\\') {
        w.text += d;
        continue;
      }
      if (i >= n) return Fail(problem, "a text in quotes has no closing quote");
      const char e = line[i++];
      switch (e) {
        case 'n': w.text += '\n'; break;
        case 'r': w.text += '\r'; break;
        case 't': w.text += '\t'; break;
        case '\\': w.text += '\\'; break;
        case '"': w.text += '"'; break;
        case 'x': {
          const int hi = i < n ? HexDigit(line[i]) : -1;
          const int lo = i + 1 < n ? HexDigit(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) return Fail(problem, "bad escape \\x: two hexadecimal digits must follow");
          w.text += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          return Fail(problem, std::string("bad escape \\") + e + " (known: \\n \\r \\t \\\\ \\\" \\xHH)");
      }
    }
    words->push_back(std::move(w));
  }
  return true;
}

std::string DeviceItemNames() {
  std::string names;
  for (const char* item : kItems) names += (names.empty() ? "" : ", ") + std::string(item);
  return names;
}

bool IsDeviceItem(const std::string& word) {
  for (const char* item : kItems) {
    if (word == item) return true;
  }
  return false;
}

bool ParseDeviceItem(const std::vector<Word>& words, DeviceDescription* description, std::string* problem) {
  const std::string& item = words.at(0).text;
  Cursor c(words);
  if (item == "name") {
    if (!TakeText(c, "a name", &description->name, problem)) return false;
    if (description->name.empty()) return Fail(problem, "the name is empty");
    return Finished(c, problem);
  }
  if (item == "idn") {
    if (!TakeText(c, "the *IDN? answer, in quotes", &description->idn, problem)) return false;
    return Finished(c, problem);
  }
  if (item == "reply") {
    DeviceDescription::Rule rule;
    if (!TakeMatch(c, true, &rule.match, problem) || !TakeText(c, "the answer, in quotes", &rule.text, problem) ||
        !TakeDelay(c, &rule, problem)) {
      return false;
    }
    description->rules.push_back(rule);
    return Finished(c, problem);
  }
  if (item == "accept") {
    DeviceDescription::Rule rule;
    rule.kind = DeviceDescription::RuleKind::kAccept;
    if (!TakeMatch(c, false, &rule.match, problem)) return false;
    description->rules.push_back(rule);
    return Finished(c, problem);
  }
  if (item == "reading") return Reading(c, description, problem);
  if (item == "srq") return Srq(c, description, problem);
  if (item == "eos") {
    if (c.TakeKeyword("none")) {
      description->eos.clear();
    } else if (c.done() || !c.peek().quoted) {
      return Fail(problem, "expected: eos \"<bytes>\" | none");
    } else {
      description->eos = c.take().text;
    }
    return Finished(c, problem);
  }
  if (item == "eoi") return YesNo(c, "eoi", &description->eoi, problem);
  if (item == "holdoff") {
    if (c.TakeKeyword("forever")) {
      description->holdoff_forever = true;
    } else if (!TakeMs(c, "holdoff", &description->holdoff_ms, problem)) {
      return false;
    }
    return Finished(c, problem);
  }
  if (item == "delay") {
    if (!TakeMs(c, "delay", &description->delay_ms, problem)) return false;
    return Finished(c, problem);
  }
  if (item == "silent") {
    description->silent = true;
    return Finished(c, problem);
  }
  return Fail(problem, "unknown item '" + item + "'");
}

}  // namespace gpbus::sim
