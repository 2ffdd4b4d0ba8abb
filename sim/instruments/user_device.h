// An instrument a user describes in a bench file (docs/bench-files.md):
// its identification, the replies it gives to queries, readings that move
// on with every query, service requests on conditions, how it ends its
// responses, how long it holds data off and takes to answer, or that it
// never answers at all. The IEEE 488.2 layer (common commands, status
// byte, *SRE, query errors) is Ieee4882Device's.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "instruments/ieee4882_device.h"

namespace gpbus::sim {

// What a rule matches in a message unit. Exact: the header in SCPI form
// (capitals the short form: "MEASure:VOLTage?" takes MEAS:VOLT? and
// measure:voltage?) and the argument as written, case and runs of blanks
// aside. Pattern: the whole unit, case aside, where '*' stands for any
// text and '#' for a decimal number.
struct UnitMatch {
  std::string text;
  bool pattern = false;
};

// The unit as rules see it: header, '?' for a query, a blank and the
// argument, upper case with blanks collapsed.
std::string UnitText(const ProgramUnit& unit);
bool MatchesUnit(const UnitMatch& match, const ProgramUnit& unit);
// The pattern rules of UnitMatch on a text already in UnitText's form.
bool MatchPattern(const std::string& pattern, const std::string& text);

struct DeviceDescription {
  static constexpr u32 kMaxMs = 600000;  // the longest delay a line may give

  enum class RuleKind { kReply, kAccept, kReading };
  struct Rule {
    RuleKind kind = RuleKind::kReply;
    UnitMatch match;
    std::string text;     // a reply's answer
    bool has_delay = false;
    u32 delay_ms = 0;     // this answer's delay in place of the device's
    double from = 0;      // readings: the first value, the step and where it starts over
    double step = 0;
    bool has_to = false;
    double to = 0;
    int decimals = -1;    // -1: +1.234500E+00, else fixed with this many decimals
  };
  enum class SrqWhen { kOn, kAbove, kBelow, kReady };
  struct Srq {
    SrqWhen when = SrqWhen::kOn;
    UnitMatch match;  // kOn
    u32 after_ms = 0;  // kOn: the request comes this long after the unit
    double limit = 0;  // kAbove, kBelow: a reading beyond it
    u8 bit = 0x01;     // the status byte bit the condition sets
  };

  std::string name = "device";
  std::string idn;  // the *IDN? answer; empty: GPBUS SIM,DEVICE,<serial>,1.0
  std::vector<Rule> rules;
  std::vector<Srq> srqs;
  std::string eos = "\n";
  bool eoi = true;
  u32 holdoff_ms = 0;
  bool holdoff_forever = false;
  u32 delay_ms = 0;
  bool silent = false;
};

class UserDevice final : public Ieee4882Device {
 public:
  UserDevice(Bus* bus, int primary, int secondary, DeviceDescription description);

  std::string IdentityText() const override;
  void Tick() override;

 protected:
  Reply Execute(const ProgramUnit& unit) override;
  void ResetSettings() override;
  bool ReadyForData() override;
  void OnData(u8 value, bool eoi) override;
  u8 StatusByte() const override;
  void OnStatusPolled() override { condition_bits_ = 0; }
  void SendResponse(const std::string& message) override;
  bool ResponsePending() const override { return OutputWaiting() || delayed_; }
  void DiscardResponse() override { delayed_ = false; }
  std::string ModelState() const override;

 private:
  struct Timed {
    u64 due_us;
    u8 bit;
  };

  std::string TakeReading(std::size_t rule);
  void NoteDelay(u32 ms);

  DeviceDescription description_;
  std::vector<double> values_;  // each reading rule's next value
  u8 condition_bits_ = 0;       // status byte bits set by the srq conditions
  std::vector<Timed> timed_;    // srq conditions still to come
  u64 ready_at_us_ = 0;
  bool message_delay_set_ = false;
  u32 message_delay_ms_ = 0;
  bool delayed_ = false;
  std::string delayed_message_;
  u64 delayed_until_us_ = 0;
};

}  // namespace gpbus::sim
