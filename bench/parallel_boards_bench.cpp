// Boards in parallel: queries ("*IDN?" to the meter at 5, send then enter)
// by 4 threads, one on each of 4 plain boards, against 1 thread on 1 board,
// all through one gpbus-portd, in one run: on the request channel, and for
// comparison on the socket (GPBUS_PORTDEV_CHANNEL=0). Each board has its
// own connection to the driver and its own lock, so the 4 threads'
// requests overlap; the figure is the ratio of the queries per second.
//
//   parallel_boards_bench PORTD_PROGRAM
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "portd/portd_client.h"

namespace {

using namespace gpbus;

constexpr int kBoards = 4;
constexpr int kAddress = 5;
constexpr char kQuery[] = "*IDN?";
constexpr char kAnswer[] = "GPBUS SIM,DMM 100,SIM05,1.0";
constexpr int kQueriesPerThread = 400;
constexpr int kRounds = 5;

bool Query(int board) {
  ieee488_boardselect(board);
  u32 status = 0;
  char buffer[64];
  u32 count = 0;
  if (ieee488_send(kAddress, kQuery, sizeof kQuery - 1, &status) != 0) return false;
  if (ieee488_enter(buffer, sizeof buffer, &count, kAddress, &status) != 0) return false;
  return std::string(buffer, count).find(kAnswer) != std::string::npos;
}

// Queries per second of threads threads, thread t on board t, each making
// kQueriesPerThread queries; 0 when a query failed.
double Rate(int threads) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &failed] {
      for (int i = 0; i < kQueriesPerThread; ++i) {
        if (!Query(t)) failed = true;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? 0 : threads * kQueriesPerThread / s;
}

double LoadAverage() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// CPU seconds the process pid has used (user and system).
double CpuSeconds(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char text[1024] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  const char* p = std::strrchr(text, ')');  // after the command name, which may hold blanks
  unsigned long utime = 0, stime = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parallel_boards_bench PORTD_PROGRAM\n");
    return 2;
  }
  std::string socket, error;
  if (!sim::MakePrivateSocket(&socket, &error)) {
    std::fprintf(stderr, "parallel_boards_bench: %s\n", error.c_str());
    return 1;
  }
  const std::string bench_file = socket + ".bench";
  if (std::FILE* f = std::fopen(bench_file.c_str(), "w")) {
    const char* ports[kBoards] = {"0x2B8", "0x300", "0x340", "0x380"};
    for (int b = 0; b < kBoards; ++b) std::fprintf(f, "board %d plain port=%s\n", b, ports[b]);
    for (int b = 0; b < kBoards; ++b) std::fprintf(f, "instrument meter %d board=%d\n", kAddress, b);
    std::fclose(f);
  }
  sim::Daemon daemon;
  const bool started = sim::StartDaemon(argv[1], socket, bench_file, &daemon, &error);
  std::remove(bench_file.c_str());
  if (!started) {
    std::fprintf(stderr, "parallel_boards_bench: %s\n", error.c_str());
    sim::RemovePrivateSocket(socket);
    return 1;
  }
  setenv("GPBUS_PORTDEV", socket.c_str(), 1);
  setenv("GPBUS_WINDIR", "/nonexistent", 1);  // no settings file
  // Every board brought up before the clock starts.
  for (int b = 0; b < kBoards; ++b) {
    if (!Query(b)) {
      std::fprintf(stderr, "parallel_boards_bench: board %d does not answer\n", b);
      sim::StopDaemon(&daemon);
      sim::RemovePrivateSocket(socket);
      return 1;
    }
  }
  // Alternating, best of each: what the machine's other work costs falls on both.
  struct Way {
    const char* name;
    bool channel;
    double one = 0, four = 0;
    std::vector<double> ones, fours;
    double driver_cpu = 0, wall = 0;
  };
  Way ways[] = {{"channel", true, 0, 0, {}, {}, 0, 0}, {"socket", false, 0, 0, {}, {}, 0, 0}};
  bool failed = false;
  for (Way& way : ways) {
    ResetLibraryState();
    setenv("GPBUS_PORTDEV_CHANNEL", way.channel ? "1" : "0", 1);
    for (int b = 0; b < kBoards; ++b) failed = failed || !Query(b);  // connected, on the way's path
    for (int round = 0; round < kRounds; ++round) {
      way.ones.push_back(Rate(1));
      const double cpu_before = CpuSeconds(daemon.pid);
      const auto start = std::chrono::steady_clock::now();
      way.fours.push_back(Rate(kBoards));
      way.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      way.driver_cpu += CpuSeconds(daemon.pid) - cpu_before;
    }
    way.one = *std::max_element(way.ones.begin(), way.ones.end());
    way.four = *std::max_element(way.fours.begin(), way.fours.end());
    failed = failed || way.one == 0 || way.four == 0;
  }
  sim::StopDaemon(&daemon);
  sim::RemovePrivateSocket(socket);
  if (failed) {
    std::fprintf(stderr, "parallel_boards_bench: a query failed\n");
    return 1;
  }
  for (const Way& way : ways) {
    std::printf("parallel boards through gpbus-portd on the %s: 1 thread on 1 board %.0f queries/s, 4 threads on 4 "
                "boards %.0f queries/s: %.2fx%s\n",
                way.name, way.one, way.four, way.four / way.one, way.channel ? " (goal >= 3.5x)" : "");
  }
  // The spread of the rounds: on a machine whose processors are not all
  // alike to each other (the host's cache domains, under a virtual
  // machine), one pair of threads may run twice as fast as another.
  std::vector<double> ones = ways[0].ones, fours = ways[0].fours;
  std::sort(ones.begin(), ones.end());
  std::sort(fours.begin(), fours.end());
  std::printf("  channel rounds: 1 thread %.0f to %.0f queries/s, 4 threads %.0f to %.0f; median ratio %.2fx\n",
              ones.front(), ones.back(), fours.front(), fours.back(), fours[fours.size() / 2] / ones[ones.size() / 2]);
  // The driver serves each board's requests on a thread of its own: busy
  // near 400% it would bound the ratio, not the library.
  std::printf("  gpbus-portd busy %.0f%% of the 4-thread runs on the channel, %.0f%% on the socket; load average now "
              "%.1f on %ld cores\n",
              100 * ways[0].driver_cpu / ways[0].wall, 100 * ways[1].driver_cpu / ways[1].wall, LoadAverage(),
              sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
