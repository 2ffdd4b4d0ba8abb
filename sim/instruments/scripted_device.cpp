#include "instruments/scripted_device.h"

namespace gpbus::sim {

std::string ScriptedDevice::ReceivedText() const {
  std::string text;
  for (const BusByte& b : received_) text += static_cast<char>(b.value);
  return text;
}

}  // namespace gpbus::sim
