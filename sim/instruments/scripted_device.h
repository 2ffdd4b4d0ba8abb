// A device for tests: keeps every data byte it hears and answers with
// whatever the test gives it; it can hold off every data byte.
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

  const std::vector<BusByte>& received() const { return received_; }
  std::string ReceivedText() const;
  void ClearReceived() { received_.clear(); }

 protected:
  bool ReadyForData() override { return !hold_off_; }
  void OnData(u8 value, bool eoi) override { received_.push_back({value, eoi, false}); }
  u8 StatusByte() const override { return status_byte_; }

 private:
  std::vector<BusByte> received_;
  u8 status_byte_ = 0;
  bool hold_off_ = false;
};

}  // namespace gpbus::sim
