// The shared part of the operating-system seam: the test hooks in front of
// the system's clock and devices.
#include "platform/os.h"

#include <cstdio>

namespace gpbus::platform {
namespace {

// A handle value no system hands out, for devices served by the installed handler.
constexpr DeviceHandle kHandlerDevice = -2;

std::atomic<DeviceHandlerFn> g_handler_fn{nullptr};
std::atomic<void*> g_handler_context{nullptr};
std::atomic<VirtualClock*> g_clock{nullptr};
// Counts the handlers installed, so that each installation's devices have a scope of their own.
std::atomic<std::uint32_t> g_handler_serial{0};
thread_local std::uint32_t t_handler_bound_ms = kNoDeviceBound;

}  // namespace

void InstallDeviceHandler(DeviceHandlerFn fn, void* context) {
  if (fn != nullptr) g_handler_serial.fetch_add(1, std::memory_order_relaxed);
  g_handler_context.store(context, std::memory_order_relaxed);
  g_handler_fn.store(fn, std::memory_order_release);
}

std::uint32_t HandlerRequestBoundMs() { return t_handler_bound_ms; }

void InstallVirtualClock(VirtualClock* clock) { g_clock.store(clock, std::memory_order_release); }

namespace {

// A virtual clock's reading now_us as the system's tick shows it.
std::uint32_t TicksOf(const VirtualClock& clock, std::uint64_t now) {
  if (clock.tick_step_us != 0) now -= now % clock.tick_step_us;
  return static_cast<std::uint32_t>(now / 1000);
}

}  // namespace

std::uint32_t TickCount() {
  VirtualClock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) return OsTickCount();
  return TicksOf(*clock, clock->now_us.fetch_add(clock->read_cost_us, std::memory_order_relaxed) +
                             clock->read_cost_us);
}

std::uint32_t PeekTickCount() {
  VirtualClock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) return OsTickCount();
  return TicksOf(*clock, clock->now_us.load(std::memory_order_relaxed));
}

std::uint64_t FineTimeUs() {
  VirtualClock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) return OsFineTimeUs();
  return clock->now_us.fetch_add(clock->read_cost_us, std::memory_order_relaxed) + clock->read_cost_us;
}

void SleepMs(std::uint32_t ms) {
  VirtualClock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == nullptr) {
    OsSleepMs(ms);
  } else {
    clock->Advance(std::uint64_t{ms} * 1000);
  }
}

DeviceHandle DeviceOpen(const char* name) {
  if (g_handler_fn.load(std::memory_order_acquire) != nullptr) return kHandlerDevice;
  return OsDeviceOpen(name);
}

DeviceResult DeviceRequest(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t in_size,
                           void* out, std::uint32_t out_size, std::uint32_t* returned, std::uint32_t within_ms) {
  if (device == kHandlerDevice) {
    DeviceHandlerFn fn = g_handler_fn.load(std::memory_order_acquire);
    if (fn == nullptr) return DeviceResult::kFailed;
    std::uint32_t got = 0;
    t_handler_bound_ms = within_ms;
    const bool ok = fn(g_handler_context.load(std::memory_order_relaxed), code, in, in_size, out, out_size, &got);
    if (!ok && got == kNoAnswer) return DeviceResult::kFailed;
    if (returned != nullptr) *returned = got;
    return ok ? DeviceResult::kDone : DeviceResult::kRefused;
  }
  if (device == kInvalidDevice) return DeviceResult::kFailed;
  return OsDeviceRequest(device, code, in, in_size, out, out_size, returned, within_ms);
}

bool DeviceControl(DeviceHandle device, std::uint32_t code, const void* in, std::uint32_t in_size,
                   void* out, std::uint32_t out_size, std::uint32_t* returned) {
  return DeviceRequest(device, code, in, in_size, out, out_size, returned, kNoDeviceBound) == DeviceResult::kDone;
}

void DeviceClose(DeviceHandle device) {
  if (device != kHandlerDevice && device != kInvalidDevice) OsDeviceClose(device);
}

DeviceResult DeviceScope(DeviceHandle device, const char* name, std::uint32_t within_ms, char* out,
                         std::uint32_t size) {
  if (g_handler_fn.load(std::memory_order_acquire) == nullptr) {
    return OsDeviceScope(device == kHandlerDevice ? kInvalidDevice : device, name, within_ms, out, size);
  }
  if (size == 0) return DeviceResult::kDone;
  std::snprintf(out, size, "t%u-%u", static_cast<unsigned>(OsProcessId()),
                static_cast<unsigned>(g_handler_serial.load(std::memory_order_relaxed)));
  return DeviceResult::kDone;
}

}  // namespace gpbus::platform
