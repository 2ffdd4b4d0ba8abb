// The simulated instruments of the bench, each an IEEE 488.2 device from
// the maker "GPBUS SIM", and the factory the bench loader builds them with.
//
// Kinds and their options (every option is text; all kinds take "name",
// the instrument's name in traces and reports, default the kind,
// "serial", the *IDN? serial number, default "SIM" and the address, and
// "end", how responses end: lf+eoi (the default), lf, eoi, crlf+eoi or
// crlf, as ResponseEnd describes):
//
//   meter   *IDN? GPBUS SIM,DMM 100,<serial>,1.0
//           MEAS?, MEAS:VOLT:DC? and READ? take a reading and answer it as
//           +1.234500E+00; FETC? answers the last reading (an execution
//           error before the first); GET and *TRG take a reading. The
//           readings come from a source: each reading is the source value,
//           which then moves on by the step. VAL <number> sets the source
//           value, VAL? reads it; *RST puts it back to the option's value.
//           Options: "value" (default 1.2345), "step" (default 0).
//
//   block   *IDN? GPBUS SIM,BLK 200,<serial>,1.0
//           DATA? answers a definite block of the set size whose byte i is
//           i mod 256; DATA:SIZE <n> sets the size (0 to 1048576),
//           DATA:SIZE? reads it. DATA <block> takes a definite or an
//           indefinite block; DATA:COUNT? and DATA:SUM? answer its length
//           and the sum of its bytes mod 65536. *RST puts the size back.
//           Options: "size" (default 1024); "pace_us" (default 0, 0 to
//           1000000), the time each byte of a response waits after the one
//           before it was taken, so that the device, not the controller,
//           sets how fast an answer moves.
//
//   slow    *IDN? GPBUS SIM,SLOW 300,<serial>,1.0
//           After taking a data byte it holds the next one off for the
//           hold-off time, and each response is queued only the hold-off
//           time after its message was carried out. ECHO? <text> answers
//           <text> (the rest of the unit, trimmed; ';' ends it).
//           Options: "holdoff_ms" (default 200, 0 to 600000);
//           "pattern_us", hold-offs in microseconds separated by commas
//           (at most 64, each 0 to 1000000): the data bytes' hold-offs go
//           round the pattern in place of holdoff_ms, so each byte is taken
//           late by its own amount (responses still wait holdoff_ms).
//
//   silent  Takes every command, data byte and message unit and never
//           answers, not even *IDN?: a read from it times out (and, as it
//           has nothing to say, sets the unterminated query error).
//           Options: none beyond "name" and "serial".
//
//   loopback  sends back what it takes after a LOOP message, byte for byte,
//           and what it takes between RECEIVE and SEND (requesting service
//           with SENDSLOWSRQ) (instruments/loopback.h). Options: none beyond
//           "name" and "serial".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instruments/ieee4882_device.h"

namespace gpbus::sim {

struct MeterSettings {
  std::string name = "meter";
  std::string serial;  // empty: from the address
  double value = 1.2345;
  double step = 0.0;
};

class Meter final : public Ieee4882Device {
 public:
  Meter(Bus* bus, int primary, int secondary = -1, MeterSettings settings = {});

  int readings() const { return readings_; }

 protected:
  Reply Execute(const ProgramUnit& unit) override;
  void ResetSettings() override;
  void OnTrigger() override { TakeReading(); }
  std::string ModelState() const override;

 private:
  void TakeReading();

  MeterSettings settings_;
  double source_;
  double reading_ = 0.0;
  bool has_reading_ = false;
  int readings_ = 0;
};

struct BlockSettings {
  std::string name = "block";
  std::string serial;
  std::size_t size = 1024;
  u32 pace_us = 0;  // between two response bytes: from one taken to the next offered
};

class BlockDevice final : public Ieee4882Device {
 public:
  static constexpr std::size_t kMaxSize = 1u << 20;
  static constexpr u32 kMaxPaceUs = 1000000;

  BlockDevice(Bus* bus, int primary, int secondary = -1, BlockSettings settings = {});

  std::size_t size() const { return size_; }
  std::size_t received_count() const { return received_count_; }
  unsigned received_sum() const { return received_sum_; }

 protected:
  Reply Execute(const ProgramUnit& unit) override;
  void ResetSettings() override { size_ = settings_.size; }
  std::string ModelState() const override;
  bool ReadyToTalk() override { return NowUs() >= next_byte_at_us_; }
  void OnOutputSent() override;

 private:
  BlockSettings settings_;
  std::size_t size_;
  u64 next_byte_at_us_ = 0;
  std::size_t received_count_ = 0;
  unsigned received_sum_ = 0;
};

struct SlowSettings {
  std::string name = "slow";
  std::string serial;
  u32 holdoff_ms = 200;
  std::vector<u32> pattern_us;  // empty: every data byte's hold-off is holdoff_ms
};

class SlowDevice final : public Ieee4882Device {
 public:
  static constexpr u32 kMaxHoldoffMs = 600000;
  static constexpr std::size_t kMaxPattern = 64;
  static constexpr u32 kMaxPatternUs = 1000000;

  SlowDevice(Bus* bus, int primary, int secondary = -1, SlowSettings settings = {});

  u64 holdoff_us() const { return holdoff_us_; }

  void Tick() override;

 protected:
  bool ReadyForData() override { return NowUs() >= ready_at_us_; }
  void OnData(u8 value, bool eoi) override;
  Reply Execute(const ProgramUnit& unit) override;
  void SendResponse(const std::string& message) override;
  bool ResponsePending() const override { return OutputWaiting() || delayed_; }
  void DiscardResponse() override { delayed_ = false; }
  std::string ModelState() const override;

 private:
  u64 holdoff_us_;
  std::vector<u32> pattern_us_;
  std::size_t next_in_pattern_ = 0;
  u64 ready_at_us_ = 0;
  bool delayed_ = false;  // a response waits for its time
  std::string delayed_message_;
  u64 delayed_until_us_ = 0;
};

struct SilentSettings {
  std::string name = "silent";
  std::string serial;
};

class SilentDevice final : public Ieee4882Device {
 public:
  SilentDevice(Bus* bus, int primary, int secondary = -1, SilentSettings settings = {});

 protected:
  Reply Execute(const ProgramUnit&) override { return Reply::Ok(); }
  void SendResponse(const std::string&) override {}
};

// Builds an instrument of kind ("meter", "block", "slow", "silent", "loopback") at the
// primary address (0 to 30) and secondary address (0 to 30, or -1 for
// none), attached to bus. Null with the reason in *error (when error is not
// null) for an unknown kind, an address out of range, an option the kind
// does not take or a value it cannot use. Every kind is an Ieee4882Device.
std::unique_ptr<DeviceParty> MakeInstrument(const std::string& kind, Bus* bus, int primary,
                                            int secondary,
                                            const std::map<std::string, std::string>& options,
                                            std::string* error);

}  // namespace gpbus::sim
