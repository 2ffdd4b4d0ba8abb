// The cost of one register access through the library (ieee488_inp) against
// the bare port-driver round trip it makes, on the in-process device and
// through gpbus-portd, measured in one run so that the ratios compare.
//
//   register_access_bench PORTD_PROGRAM          the timing figures
//   register_access_bench --count-only N         N calls on a constant device,
//                                                for instruction counts under callgrind
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "port/port_driver.h"
#include "portd/portd_client.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

constexpr int kCalls = 200000;
constexpr int kSocketCalls = 40000;
constexpr int kRounds = 9;

// A device that answers every read with one byte and does nothing else.
bool ConstantDevice(void*, u32, const void*, u32, void* out, u32 out_size, u32* returned) {
  if (out_size > 0) static_cast<u8*>(out)[0] = 0x5A;
  *returned = out_size > 0 ? 1 : 0;
  return true;
}

template <typename F>
double Microseconds(int calls, F f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

volatile u32 g_sink;

// ieee488_inp of the address status register, and the bare request it makes.
void Measure(const char* name, int calls, double* library, double* bare) {
  EnsureOpen();
  ieee488_inp(4);  // the thread's slot exists from here on
  const PortRecord record{0, 4, 0};
  // Rounds of the two alternate, so that a change in the machine's load
  // reaches both; the best round of each counts.
  *library = *bare = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    *library = std::min(*library, Microseconds(calls, [] { g_sink = ieee488_inp(4); }));
    *bare = std::min(*bare, Microseconds(calls, [&] {
      u8 value = 0;
      PortRequest(0, kCodePortIn8, &record, sizeof record, &value, 1);
      g_sink = value;
    }));
  }
  std::printf("  %-12s library %8.3f us   bare request %8.3f us   ratio %6.3f\n", name, *library, *bare,
              *library / *bare);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--count-only") == 0) {
    platform::InstallDeviceHandler(&ConstantDevice, nullptr);
    EnsureOpen();
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) g_sink = ieee488_inp(4);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: register_access_bench PORTD_PROGRAM | --count-only N\n");
    return 2;
  }

  std::printf("register access: ieee488_inp(4) against the port-driver request it makes (best of %d rounds)\n",
              kRounds);
  double in_library = 0, in_bare = 0;
  {
    test::InProcessBench bench;
    Measure("in-process", kCalls, &in_library, &in_bare);
    ResetLibraryState();
  }

  const std::string socket = "/tmp/gpbus-bench-" + std::to_string(static_cast<long>(::getpid())) + ".sock";
  sim::Daemon daemon;
  std::string error;
  if (!sim::StartDaemon(argv[1], socket, "", &daemon, &error)) {
    std::fprintf(stderr, "register_access_bench: %s\n", error.c_str());
    return 1;
  }
  setenv("GPBUS_PORTDEV", socket.c_str(), 1);
  double sock_library = 0, sock_bare = 0;
  Measure("gpbus-portd", kSocketCalls, &sock_library, &sock_bare);
  ResetLibraryState();
  sim::StopDaemon(&daemon);

  const double own = std::max(0.0, in_library - in_bare);
  std::printf("  library's own work per access: %.3f us, %.1f%% of a socket round trip (%.3f us)\n", own,
              100.0 * own / sock_bare, sock_bare);
  std::printf("  through gpbus-portd the library adds %.1f%% to the bare request\n",
              100.0 * (sock_library - sock_bare) / sock_bare);
  return 0;
}
