// What each operating-system side supplies beneath the shared part of the
// seam (seam.cpp), which puts the test hooks in front of these.
#pragma once

#include "platform/platform.h"

namespace gpbus::platform {

std::uint32_t OsTickCount();
std::uint64_t OsFineTimeUs();
void OsSleepMs(std::uint32_t ms);
DeviceHandle OsDeviceOpen(const char* name);
DeviceResult OsDeviceRequest(DeviceHandle device, std::uint32_t code, const void* in,
                             std::uint32_t in_size, void* out, std::uint32_t out_size,
                             std::uint32_t* returned, std::uint32_t within_ms);
void OsDeviceClose(DeviceHandle device);
DeviceResult OsDeviceScope(DeviceHandle device, const char* name, std::uint32_t within_ms, char* out,
                           std::uint32_t size);
std::uint32_t OsProcessId();

}  // namespace gpbus::platform
