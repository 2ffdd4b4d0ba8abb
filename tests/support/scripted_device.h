// An in-process stand-in for the port driver: records every request and
// answers reads from a script or a callback, so tests can assert exact
// register sequences.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "port/port_protocol.h"

namespace gpbus::test {

struct DeviceRequest {
  std::uint32_t code = 0;
  std::uint32_t board = 0;
  std::int32_t offset = 0;
  std::uint32_t value = 0;
  std::vector<std::uint8_t> in;  // the raw input bytes
  std::uint32_t out_size = 0;
  std::uint64_t time_us = 0;  // on the virtual clock, when one is given

  bool IsRead() const { return code == kCodePortIn8 || code == kCodePortIn16; }
  bool IsWrite() const { return code == kCodePortOut8 || code == kCodePortOut16; }
};

class ScriptedDevice {
 public:
  // Installs itself as the device handler; the library must open its driver
  // afterwards. The destructor removes it.
  ScriptedDevice();
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  // Reads of (board, offset) give these values in turn; the last one repeats.
  void Script(std::uint32_t board, std::int32_t offset, std::vector<std::uint32_t> values);
  // The board list the driver reports: base port and id per board.
  void ReportBoard(std::uint32_t board, std::uint16_t base, std::uint16_t id);
  // Called first for every request; an answer it gives wins over the script.
  // It may fill out itself and return the number of bytes.
  std::function<std::optional<std::uint32_t>(const DeviceRequest&, std::uint8_t* out)> on_request;

  // Requests are stamped with this clock's time, and each moves it on by
  // request_cost_us (a port access takes time).
  platform::VirtualClock* clock = nullptr;
  std::uint32_t request_cost_us = 0;

  std::vector<DeviceRequest> Requests() const;
  std::vector<DeviceRequest> Accesses() const;  // register reads and writes only
  void Clear();

  // "W 5 02" or "R 1" lines, one per register access (offset in hex), for
  // comparing sequences as text.
  std::string AccessTrace() const;

 private:
  static bool Handle(void* self, std::uint32_t code, const void* in, std::uint32_t in_size,
                     void* out, std::uint32_t out_size, std::uint32_t* returned);
  bool Serve(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
             std::uint32_t out_size, std::uint32_t* returned);

  mutable std::mutex mutex_;
  std::vector<DeviceRequest> requests_;
  std::map<std::pair<std::uint32_t, std::int32_t>, std::deque<std::uint32_t>> script_;
  std::map<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>> boards_;
};

}  // namespace gpbus::test
