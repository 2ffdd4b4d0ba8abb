// One query on the plain board (ieee488_send of "*IDN?" to the meter at 5,
// then ieee488_enter of its answer): the port-driver requests it makes
// against the count the steps of send and enter make, and the library's
// time against the bare device round trips of those same requests, on
// the in-process device and through gpbus-portd both ways (the request
// channel, and the socket that GPBUS_PORTDEV_CHANNEL=0 keeps every request
// on); then the query's time on the channel against the socket.
//
//   query_bench PORTD_PROGRAM
//
// The bare round trips are the query's own requests, recorded once and
// replayed through the port driver without the library's operations: on
// the simulated bench they do the query again, byte for byte.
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
#include "port/port_driver.h"
#include "portd/portd_client.h"

namespace {

using namespace gpbus;

constexpr int kAddress = 5;
constexpr char kQuery[] = "*IDN?";
constexpr u32 kQueryLength = sizeof kQuery - 1;
constexpr int kRounds = 7;
constexpr int kInProcessQueries = 5000;
constexpr int kChannelQueries = 2000;
constexpr int kSocketQueries = 200;
constexpr double kSpeedGoal = 4.0;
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

struct Times {
  double library = 1e30;
  double bare = 1e30;
};

// One round of queries, and of their requests replayed bare; the best
// round of each counts.
void TimeRound(int queries, const std::vector<Request>& requests, Times* t) {
  t->library = std::min(t->library, MicrosecondsEach(queries, [] { Query([] { return u64{0}; }); }));
  t->bare = std::min(t->bare, MicrosecondsEach(queries, [&] { Replay(requests); }));
}

void Print(const char* name, const Times& t) {
  std::printf("  %-12s library %9.3f us a query   bare requests %9.3f us   ratio %6.3f\n", name, t.library, t.bare,
              t.library / t.bare);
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
    Times in_process;
    for (int round = 0; round < kRounds; ++round) TimeRound(kInProcessQueries, recorded, &in_process);
    Print("in-process", in_process);
    in_library = in_process.library;
    in_bare = in_process.bare;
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
  struct Way {
    const char* name;
    bool channel;
    int queries;
    Times times;
    unsigned requests = 0;  // a query's, as the bench counts them
  };
  Way ways[] = {{"channel", true, kChannelQueries, {}}, {"socket", false, kSocketQueries, {}}};
  // Rounds of the two ways alternate, so that a change in the machine's
  // load reaches both.
  int result = 0;
  for (int round = 0; round < kRounds && result == 0; ++round) {
    for (Way& way : ways) {
      ResetLibraryState();
      setenv("GPBUS_PORTDEV_CHANNEL", way.channel ? "1" : "0", 1);
      EnsureOpen();
      unsigned before = 0, after = 0;
      if (!Check(Query([] { return u64{0}; }), way.name) || !sim::ReadSimRequestCount(socket, &before) ||
          !Check(Query([] { return u64{0}; }), way.name) || !sim::ReadSimRequestCount(socket, &after)) {
        result = 1;
        break;
      }
      way.requests = after - before;
      TimeRound(way.queries, recorded, &way.times);
      if (!Check(Query([] { return u64{0}; }), "after the replays through gpbus-portd")) result = 1;
    }
  }
  ResetLibraryState();
  sim::StopDaemon(&daemon);
  if (result != 0) return result;
  for (const Way& way : ways) Print(way.name, way.times);
  std::printf("  through gpbus-portd: %u requests a query on the channel, %u on the socket; the library adds %.1f%% "
              "to the bare round trips on the channel, %.1f%% on the socket\n",
              ways[0].requests, ways[1].requests,
              100.0 * (ways[0].times.library - ways[0].times.bare) / ways[0].times.bare,
              100.0 * (ways[1].times.library - ways[1].times.bare) / ways[1].times.bare);
  std::printf("  library's own work a query: %.3f us in-process\n", std::max(0.0, in_library - in_bare));
  std::printf("query through gpbus-portd: channel %.1f us, socket %.1f us: %.1fx faster (goal >= %.0fx)\n",
              ways[0].times.library, ways[1].times.library, ways[1].times.library / ways[0].times.library,
              kSpeedGoal);
  return 0;
}
