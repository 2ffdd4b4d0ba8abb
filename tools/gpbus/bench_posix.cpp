// The tool's bench on POSIX: the socket the library opens, or a private
// gpbus-portd on a socket of its own (tools/shared/private_bench.h).
#include <sys/un.h>

#include <cstdio>
#include <mutex>

#include "bench_link.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "private_bench.h"

namespace gpbus::tool {
namespace {

gpbus::tools::PrivateBench g_bench;
std::mutex g_bench_mutex;  // the run's end and a signal's may both stop it
std::uint32_t g_bound_ms = 10000;

}  // namespace

void BoundBenchRequests(std::uint32_t ms) {
  g_bound_ms = ms;
  gpbus::sim::BoundRequests(ms);
}

int ConnectBench(const std::string& bench_file, Session& session) {
  std::string error;
  const std::lock_guard<std::mutex> lock(g_bench_mutex);
  // No socket can be there: the library would find no driver, and the
  // run would go on a bench of its own as if nothing were amiss.
  const std::string socket = gpbus::sim::LibrarySocketPath();
  if (bench_file.empty() && socket.size() >= sizeof(sockaddr_un::sun_path)) {
    PrintError("GPBUS_PORTDEV is " + std::to_string(socket.size()) + " bytes long; a socket's path holds at most " +
               std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ", so no port driver can be there");
    return kExitBench;
  }
  switch (gpbus::tools::ConnectOrStartBench("gpbus", bench_file, &g_bench, &error)) {
    case gpbus::tools::BenchStart::kDriver:
      // A driver answers: it is a simulated bench when it serves the bench's own requests.
      switch (gpbus::sim::ProbeDriver(gpbus::sim::LibrarySocketPath())) {
        case gpbus::sim::DriverAnswer::kSimulated:
          session.simulated = true;
          return kExitOk;
        case gpbus::sim::DriverAnswer::kNotSimulated:
          session.simulated = false;
          return kExitOk;
        case gpbus::sim::DriverAnswer::kSilent:
          PrintError("the port driver at " + gpbus::sim::LibrarySocketPath() + " takes connections but did not answer within " +
                     std::to_string(g_bound_ms) + " ms (stopped, or stuck?); --timeout MS sets how long to wait");
          return kExitBench;
      }
      return kExitOk;
    case gpbus::tools::BenchStart::kFailed:
      PrintError(error);
      return kExitBench;
    case gpbus::tools::BenchStart::kPrivate:
      break;
  }
  std::fprintf(stderr, "gpbus: no port driver; running on the simulated bench (%s)\n",
               bench_file.empty() ? "default bench" : bench_file.c_str());
  session.simulated = true;
  SetFreshBench(true);
  return kExitOk;
}

bool ReadBenchText(unsigned code, std::string* text) {
  return gpbus::sim::ReadSimText(gpbus::sim::LibrarySocketPath(), code, text);
}

namespace {
std::uint64_t g_mark_ns = 0;  // where the run's dump starts
}  // namespace

void MarkBenchTime() {
  std::uint64_t now = 0;
  if (gpbus::sim::ReadSimTime(gpbus::sim::LibrarySocketPath(), &now)) g_mark_ns = now;
}

bool ReadBenchVcd(int board, std::string* text) {
  return gpbus::sim::ReadSimVcd(gpbus::sim::LibrarySocketPath(), board, text, g_mark_ns);
}

void DisconnectBench() {
  const std::lock_guard<std::mutex> lock(g_bench_mutex);
  gpbus::tools::StopPrivateBench(&g_bench);
}

}  // namespace gpbus::tool
