// The cost of one register access through the library (ieee488_inp) against
// the bare port-driver round trip it makes, on the in-process device and
// through gpbus-portd both ways (the request channel, and the socket that
// GPBUS_PORTDEV_CHANNEL=0 keeps every request on), measured in one run so
// that the ratios compare; then the median of single accesses through
// gpbus-portd, each way.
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
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "port/port_driver.h"
#include "portd/portd_client.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

constexpr int kCalls = 200000;
constexpr int kChannelCalls = 100000;
constexpr int kSocketCalls = 20000;
constexpr int kRounds = 9;
constexpr int kMedianRounds = 5;
constexpr double kMedianGoalUs = 3.0;
constexpr double kSpeedGoal = 4.0;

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

// The library opened afresh, its connections to gpbus-portd on the channel
// or on the socket.
void OpenWay(bool channel) {
  ResetLibraryState();
  setenv("GPBUS_PORTDEV_CHANNEL", channel ? "1" : "0", 1);
  EnsureOpen();
  ieee488_inp(4);  // the thread's slot exists, the connection has settled its way
}

struct Figures {
  double library = 1e30;
  double bare = 1e30;
};

// One round of ieee488_inp of the address status register, and of the bare
// request it makes; the best round of each counts.
void Round(int calls, Figures* f) {
  const PortRecord record{0, 4, 0};
  f->library = std::min(f->library, Microseconds(calls, [] { g_sink = ieee488_inp(4); }));
  f->bare = std::min(f->bare, Microseconds(calls, [&] {
    u8 value = 0;
    PortRequest(0, kCodePortIn8, &record, sizeof record, &value, 1);
    g_sink = value;
  }));
}

void Print(const char* name, const Figures& f) {
  std::printf("  %-12s library %8.3f us   bare request %8.3f us   ratio %6.3f\n", name, f.library, f.bare,
              f.library / f.bare);
}

// Each of calls accesses timed alone (one clock reading between two), into times.
void TimeEach(int calls, std::vector<double>* times) {
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    g_sink = ieee488_inp(4);
    const auto now = std::chrono::steady_clock::now();
    times->push_back(std::chrono::duration<double, std::micro>(now - last).count());
    last = now;
  }
}

double Median(std::vector<double>* v) {
  std::nth_element(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(v->size() / 2), v->end());
  return (*v)[v->size() / 2];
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
  Figures in_process;
  {
    test::InProcessBench bench;
    EnsureOpen();
    ieee488_inp(4);
    for (int round = 0; round < kRounds; ++round) Round(kCalls, &in_process);
    Print("in-process", in_process);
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
  // Rounds of the two ways alternate, so that a change in the machine's
  // load reaches both.
  Figures channel, on_socket;
  for (int round = 0; round < kRounds; ++round) {
    OpenWay(true);
    Round(kChannelCalls, &channel);
    OpenWay(false);
    Round(kSocketCalls, &on_socket);
  }
  Print("channel", channel);
  Print("socket", on_socket);
  std::vector<double> channel_times, socket_times;
  channel_times.reserve(static_cast<std::size_t>(kMedianRounds) * kChannelCalls);
  socket_times.reserve(static_cast<std::size_t>(kMedianRounds) * kSocketCalls);
  for (int round = 0; round < kMedianRounds; ++round) {
    OpenWay(true);
    TimeEach(kChannelCalls, &channel_times);
    OpenWay(false);
    TimeEach(kSocketCalls, &socket_times);
  }
  ResetLibraryState();
  sim::StopDaemon(&daemon);

  const double own = std::max(0.0, in_process.library - in_process.bare);
  std::printf("  library's own work per access: %.3f us, %.1f%% of a round trip through gpbus-portd on the channel "
              "(%.3f us), %.1f%% on the socket (%.3f us)\n",
              own, 100.0 * own / channel.bare, channel.bare, 100.0 * own / on_socket.bare, on_socket.bare);
  std::printf("  through gpbus-portd the library adds %.1f%% to the bare request on the channel, %.1f%% on the "
              "socket (goal <= 3%%)\n",
              100.0 * (channel.library - channel.bare) / channel.bare,
              100.0 * (on_socket.library - on_socket.bare) / on_socket.bare);
  const double channel_median = Median(&channel_times);
  const double socket_median = Median(&socket_times);
  std::printf("register access through gpbus-portd, median of %zu and %zu single calls: channel %.3f us (goal <= %.0f "
              "us), socket %.3f us: %.1fx faster (goal >= %.0fx)\n",
              channel_times.size(), socket_times.size(), channel_median, kMedianGoalUs, socket_median,
              socket_median / channel_median, kSpeedGoal);
  return 0;
}
