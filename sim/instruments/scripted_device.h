// A device for tests: keeps every data byte it hears and answers with
// whatever the test gives it; it can hold off every data byte, and leave
// the cable mid-block.
#pragma once

#include <vector>

#include "instruments/device_party.h"

namespace gpbus::sim {

class ScriptedDevice : public DeviceParty {
 public:
  using DeviceParty::DeviceParty;

  // The next response: these bytes, the last with EOI when eoi.
  void Respond(const std::string& bytes, bool eoi = true) { QueueOutput(bytes, eoi); }
  void SetStatusByte(u8 value) { status_byte_ = value; }
  // Holds off every data byte while true (a device that never takes one).
  void SetHoldOff(bool on) { hold_off_ = on; }
  // Holds off every command byte while true (its hand-shake under ATN slow).
  void SetCommandHoldOff(bool on) { command_hold_off_ = on; }

  const std::vector<BusByte>& received() const { return received_; }
  std::string ReceivedText() const;
  void ClearReceived() { received_.clear(); }

  // Switched off once it has taken or sent n more data bytes (at once for
  // 0): from then on it answers nothing and takes part in no hand-shake.
  void VanishAfter(std::size_t n) {
    vanish_after_ = static_cast<long long>(n);
    if (n == 0) vanished_ = true;
  }
  bool vanished() const { return vanished_; }
  // Data bytes it has sent as talker.
  std::size_t sent_count() const { return sent_; }

  bool ListenerActive() const override { return !vanished_ && DeviceParty::ListenerActive(); }
  bool TalkerActive() const override { return !vanished_ && DeviceParty::TalkerActive(); }
  bool Accept(const BusByte& byte) override {
    if (byte.atn && command_hold_off_ && !vanished_) return false;
    return vanished_ || DeviceParty::Accept(byte);
  }
  bool HasAddress(int primary, int secondary) const override {
    return !vanished_ && DeviceParty::HasAddress(primary, secondary);
  }

 protected:
  bool ReadyForData() override { return !hold_off_; }
  void OnData(u8 value, bool eoi) override {
    received_.push_back({value, eoi, false});
    CountDown();
  }
  void OnOutputSent() override {
    ++sent_;
    CountDown();
  }
  u8 StatusByte() const override { return status_byte_; }

 private:
  void CountDown() {
    if (vanish_after_ > 0 && --vanish_after_ == 0) vanished_ = true;
  }

  std::vector<BusByte> received_;
  u8 status_byte_ = 0;
  bool hold_off_ = false;
  bool command_hold_off_ = false;
  long long vanish_after_ = 0;  // bytes until it vanishes; 0: it stays
  bool vanished_ = false;
  std::size_t sent_ = 0;
};

}  // namespace gpbus::sim
