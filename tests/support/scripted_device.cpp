#include "support/scripted_device.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace gpbus::test {

ScriptedDevice::ScriptedDevice() { platform::InstallDeviceHandler(&ScriptedDevice::Handle, this); }

ScriptedDevice::~ScriptedDevice() { platform::InstallDeviceHandler(nullptr, nullptr); }

void ScriptedDevice::Script(std::uint32_t board, std::int32_t offset,
                            std::vector<std::uint32_t> values) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_[{board, offset}] = std::deque<std::uint32_t>(values.begin(), values.end());
}

void ScriptedDevice::ReportBoard(std::uint32_t board, std::uint16_t base, std::uint16_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  boards_[board] = {base, id};
}

std::vector<DeviceRequest> ScriptedDevice::Requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::vector<DeviceRequest> ScriptedDevice::Accesses() const {
  std::vector<DeviceRequest> all = Requests();
  std::vector<DeviceRequest> accesses;
  for (const DeviceRequest& r : all) {
    if (r.IsRead() || r.IsWrite()) accesses.push_back(r);
  }
  return accesses;
}

void ScriptedDevice::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.clear();
}

std::string ScriptedDevice::AccessTrace() const {
  std::string text;
  char line[48];
  for (const DeviceRequest& r : Accesses()) {
    if (r.IsWrite()) {
      std::snprintf(line, sizeof line, "W %X %02X\n", static_cast<unsigned>(r.offset),
                    static_cast<unsigned>(r.value));
    } else {
      std::snprintf(line, sizeof line, "R %X\n", static_cast<unsigned>(r.offset));
    }
    text += line;
  }
  return text;
}

bool ScriptedDevice::Handle(void* self, std::uint32_t code, const void* in, std::uint32_t in_size,
                            void* out, std::uint32_t out_size, std::uint32_t* returned) {
  return static_cast<ScriptedDevice*>(self)->Serve(code, in, in_size, out, out_size, returned);
}

bool ScriptedDevice::Serve(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                           std::uint32_t out_size, std::uint32_t* returned) {
  DeviceRequest request;
  if (clock != nullptr) {
    clock->Advance(request_cost_us);
    request.time_us = clock->now_us.load();
  }
  request.code = code;
  request.out_size = out_size;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  request.in.assign(bytes, bytes + in_size);
  if (in_size >= sizeof(PortRecord)) {
    PortRecord record{};
    std::memcpy(&record, in, sizeof record);
    request.board = record.board;
    request.offset = record.offset;
    request.value = record.value;
  }
  auto* answer = static_cast<std::uint8_t*>(out);
  std::uint32_t given = 0;
  std::optional<std::uint32_t> handled;
  if (on_request) handled = on_request(request, answer);
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.push_back(request);
  if (handled) {
    given = *handled;
  } else if (request.IsRead()) {
    std::uint32_t value = 0;
    auto it = script_.find({request.board, request.offset});
    if (it != script_.end() && !it->second.empty()) {
      value = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    given = out_size < 4 ? out_size : 4;
    std::memcpy(answer, &value, given);
  } else if ((code == kCodeBoardBase || code == kCodeBoardId) && out_size >= 12) {
    BoardQueryRecord query{};
    std::memcpy(&query, in, sizeof query < in_size ? sizeof query : in_size);
    auto it = boards_.find(query.board);
    if (code == kCodeBoardBase) {
      query.answer = it == boards_.end() ? 0 : it->second.first;
    } else {
      query.answer = it == boards_.end() ? kNoDriverBoard : it->second.second;
    }
    std::memcpy(answer, &query, sizeof query);
    given = sizeof query;
  }
  if (returned != nullptr) *returned = given;
  return true;
}

}  // namespace gpbus::test
