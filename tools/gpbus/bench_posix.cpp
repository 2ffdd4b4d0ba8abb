// The tool's bench on POSIX: the socket the library opens, or a private
// gpbus-portd on a socket of its own (tools/shared/private_bench.h).
#include <cstdio>

#include "bench_link.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "private_bench.h"

namespace gpbus::tool {
namespace {

gpbus::tools::PrivateBench g_bench;

}  // namespace

int ConnectBench(const std::string& bench_file, Session& session) {
  std::string error;
  switch (gpbus::tools::ConnectOrStartBench("gpbus", bench_file, &g_bench, &error)) {
    case gpbus::tools::BenchStart::kDriver: {
      // A driver answers: it is a simulated bench when it serves the bench's own requests.
      std::string probe;
      session.simulated = ReadBenchText(gpbus::sim::kSimReadReport, &probe);
      return kExitOk;
    }
    case gpbus::tools::BenchStart::kFailed:
      PrintError(error);
      return kExitBench;
    case gpbus::tools::BenchStart::kPrivate:
      break;
  }
  std::fprintf(stderr, "gpbus: no port driver; running on the simulated bench (%s)\n",
               bench_file.empty() ? "default bench" : bench_file.c_str());
  session.simulated = true;
  return kExitOk;
}

bool ReadBenchText(unsigned code, std::string* text) {
  return gpbus::sim::ReadSimText(gpbus::sim::LibrarySocketPath(), code, text);
}

bool ReadBenchVcd(int board, std::string* text) {
  return gpbus::sim::ReadSimVcd(gpbus::sim::LibrarySocketPath(), board, text);
}

void DisconnectBench() { gpbus::tools::StopPrivateBench(&g_bench); }

}  // namespace gpbus::tool
