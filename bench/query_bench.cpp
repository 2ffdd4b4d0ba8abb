// One query on the plain board (ieee488_send of "*IDN?" to the meter at 5,
// then ieee488_enter of its answer): the port-driver requests it makes
// against the count the steps of send and enter make, and the library's
// time against the bare device round trips of those same requests, on the
// in-process device and through gpbus-portd.
//
//   query_bench PORTD_PROGRAM
//
// The bare round trips are the query's own requests, recorded once and
// replayed through the port driver without the library's operations: on
// the simulated bench they do the query again, byte for byte.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/bench.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "port/port_driver.h"
#include "portd/portd_client.h"

namespace {

using namespace gpbus;

constexpr int kAddress = 5;
constexpr char kQuery[] = "*IDN?";
constexpr u32 kQueryLength = sizeof kQuery - 1;
constexpr int kRounds = 7;
constexpr int kInProcessQueries = 5000;
constexpr int kSocketQueries = 300;
constexpr u32 kRequestCostUs = 2;  // simulated time one request takes, as the test bench has it

// The count the steps make when every wait is satisfied at its first look,
// from a bus the previous query left in standby: a command byte's wait
// reads both status registers, a data byte's one; each received byte is a
// wait of two reads and the data-in read.
constexpr u64 SendSteps(u64 data_bytes) { return 29 + 2 * data_bytes; }
constexpr u64 EnterSteps(u64 received_bytes) { return 37 + 3 * received_bytes; }

struct Request {
  u32 code;
  std::vector<u8> in;
  u32 out_size;
};

// The default bench in-process on a virtual clock, counting and, when asked,
// recording the requests it serves.
class RecordingBench {
 public:
  RecordingBench() : sim_clock_(&clock_.now_us), bench_(sim::DefaultBench(), &sim_clock_) {
    platform::InstallVirtualClock(&clock_);
    platform::InstallDeviceHandler(&RecordingBench::Handle, this);
  }
  ~RecordingBench() {
    platform::InstallDeviceHandler(nullptr, nullptr);
    platform::InstallVirtualClock(nullptr);
  }
  u64 requests = 0;
  std::vector<Request>* record = nullptr;

 private:
  static bool Handle(void* self, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
    auto* b = static_cast<RecordingBench*>(self);
    b->clock_.Advance(kRequestCostUs);
    ++b->requests;
    if (b->record != nullptr) {
      const auto* bytes = static_cast<const u8*>(in);
      b->record->push_back({code, std::vector<u8>(bytes, bytes + in_size), out_size});
    }
    return b->bench_.Request(code, in, in_size, out, out_size, returned);
  }

  platform::VirtualClock clock_;
  sim::ManualClock sim_clock_;
  sim::Bench bench_;
};

// Requests that went out on the socket, counted in the seam.
u64 g_socket_requests = 0;
ssize_t CountingSend(int fd, const void* bytes, std::size_t size, int flags) {
  ++g_socket_requests;
  return platform::kSystemCalls.send(fd, bytes, size, flags);
}

struct QueryCounts {
  u64 send = 0;
  u64 enter = 0;
  std::string answer;
  bool ok = false;
};

// One query; counts come from counter, read before and after each operation.
template <typename Counter>
QueryCounts Query(Counter counter) {
  QueryCounts q;
  u32 status = 0;
  const u64 start = counter();
  ieee488_send(kAddress, kQuery, kQueryLength, &status);
  const u64 sent = counter();
  char buffer[256];
  u32 count = 0;
  u32 enter_status = 0;
  ieee488_enter(buffer, sizeof buffer, &count, kAddress, &enter_status);
  q.send = sent - start;
  q.enter = counter() - sent;
  q.answer.assign(buffer, count);
  q.ok = status == 0 && enter_status == 0;
  return q;
}

void Replay(const std::vector<Request>& requests) {
  u8 out[16];
  for (const Request& r : requests) {
    PortRequest(0, r.code, r.in.data(), static_cast<u32>(r.in.size()), out, r.out_size);
  }
}

template <typename F>
double MicrosecondsEach(int calls, F f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

// Rounds of the two alternate, so that a change in the machine's load
// reaches both; the best round of each counts.
void Time(const char* name, int queries, const std::vector<Request>& requests, double* library, double* bare) {
  *library = *bare = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    *library = std::min(*library, MicrosecondsEach(queries, [] { Query([] { return u64{0}; }); }));
    *bare = std::min(*bare, MicrosecondsEach(queries, [&] { Replay(requests); }));
  }
  std::printf("  %-12s library %9.3f us a query   bare requests %9.3f us   ratio %6.3f\n", name, *library, *bare,
              *library / *bare);
}

bool Check(const QueryCounts& q, const char* where) {
  if (q.ok && q.answer == "GPBUS SIM,DMM 100,SIM05,1.0") return true;
  std::fprintf(stderr, "query_bench: the query failed %s (answer \"%s\")\n", where, q.answer.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: query_bench PORTD_PROGRAM\n");
    return 2;
  }
  std::vector<Request> recorded;
  double in_library = 0, in_bare = 0;
  {
    RecordingBench bench;
    EnsureOpen();
    if (!Check(Query([&] { return bench.requests; }), "in-process")) return 1;  // from here on in standby
    bench.record = &recorded;
    const QueryCounts counted = Query([&] { return bench.requests; });
    bench.record = nullptr;
    if (!Check(counted, "in-process")) return 1;

    const u32 answer_bytes = static_cast<u32>(counted.answer.size()) + 1;  // with the LF that ended it
    const u64 send_steps = SendSteps(kQueryLength);
    const u64 enter_steps = EnterSteps(answer_bytes);
    const u64 total = counted.send + counted.enter;
    const u64 bus_bytes = kQueryLength + 1 + answer_bytes;
    std::printf("query: send \"%s\" to %d and enter the answer (%zu bytes) on the plain board\n", kQuery, kAddress,
                counted.answer.size());
    std::printf("  port-driver requests: send %llu (steps: 29 + 2 x %u data bytes = %llu), enter %llu "
                "(steps: 37 + 3 x %u bytes = %llu)\n",
                static_cast<unsigned long long>(counted.send), kQueryLength,
                static_cast<unsigned long long>(send_steps), static_cast<unsigned long long>(counted.enter),
                answer_bytes, static_cast<unsigned long long>(enter_steps));
    std::printf("  %llu requests for %llu bytes on the bus: %.2f a byte; %lld beyond the steps' count\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(bus_bytes),
                static_cast<double>(total) / static_cast<double>(bus_bytes),
                static_cast<long long>(total) - static_cast<long long>(send_steps + enter_steps));
    std::printf("time of one query against its %zu requests replayed bare (best of %d rounds):\n",
                recorded.size(), kRounds);
    Time("in-process", kInProcessQueries, recorded, &in_library, &in_bare);
    if (!Check(Query([] { return u64{0}; }), "after the replays")) return 1;
    ResetLibraryState();
  }

  const std::string socket = "/tmp/gpbus-query-bench-" + std::to_string(static_cast<long>(::getpid())) + ".sock";
  sim::Daemon daemon;
  std::string error;
  if (!sim::StartDaemon(argv[1], socket, "", &daemon, &error)) {
    std::fprintf(stderr, "query_bench: %s\n", error.c_str());
    return 1;
  }
  setenv("GPBUS_PORTDEV", socket.c_str(), 1);
  platform::SetSystemCall(&platform::SystemCalls::send, CountingSend);
  EnsureOpen();
  int result = 0;
  if (!Check(Query([] { return g_socket_requests; }), "through gpbus-portd")) result = 1;
  const QueryCounts over_socket = Query([] { return g_socket_requests; });
  if (result == 0 && Check(over_socket, "through gpbus-portd")) {
    double sock_library = 0, sock_bare = 0;
    Time("gpbus-portd", kSocketQueries, recorded, &sock_library, &sock_bare);
    std::printf("  through gpbus-portd: %llu requests a query on the socket; the library adds %.1f%% to the bare "
                "round trips\n",
                static_cast<unsigned long long>(over_socket.send + over_socket.enter),
                100.0 * (sock_library - sock_bare) / sock_bare);
    std::printf("  library's own work a query: %.3f us in-process\n", std::max(0.0, in_library - in_bare));
    if (!Check(Query([] { return u64{0}; }), "after the replays through gpbus-portd")) result = 1;
  } else {
    result = 1;
  }
  ResetLibraryState();
  platform::SetSystemCall(&platform::SystemCalls::send, nullptr);
  sim::StopDaemon(&daemon);
  return result;
}
