#include "private_bench.h"

#include <cstdlib>

namespace gpbus::tools {
namespace {

bool StartPrivate(const std::string& bench_file, PrivateBench* bench, std::string* error) {
  if (!gpbus::sim::MakePrivateSocket(&bench->socket, error)) return false;
  // The daemon removes the folder with its socket, also when it is stopped
  // because its starter died.
  gpbus::sim::DaemonOptions options;
  options.private_folder = true;
  if (!gpbus::sim::StartDaemon(gpbus::sim::PortdProgram(), bench->socket, bench_file, &bench->daemon, error,
                               options)) {
    gpbus::sim::RemovePrivateSocket(bench->socket);
    bench->socket.clear();
    return false;
  }
  setenv("GPBUS_PORTDEV", bench->socket.c_str(), 1);
  return true;
}

}  // namespace

BenchStart ConnectOrStartBench(const std::string& program, const std::string& bench_file, PrivateBench* bench,
                               std::string* error) {
  if (bench_file.empty() && gpbus::sim::SocketAnswers(gpbus::sim::LibrarySocketPath())) return BenchStart::kDriver;
  std::string why;
  if (StartPrivate(bench_file, bench, &why)) return BenchStart::kPrivate;
  // 127: the exec failed; the program was looked for beside the tool first.
  if (gpbus::sim::PortdProgram() == "gpbus-portd" && why.find("(exit status 127)") != std::string::npos) {
    why = "gpbus-portd is neither beside " + program + " nor along PATH";
  }
  if (bench_file.empty()) {
    *error = "no port driver at " + gpbus::sim::LibrarySocketPath() + ", and no simulated bench: " + why;
  } else {
    *error = "the simulated bench (" + bench_file + ") did not start: " + why;
  }
  return BenchStart::kFailed;
}

void StopPrivateBench(PrivateBench* bench) {
  if (bench->daemon.pid > 0) gpbus::sim::StopDaemon(&bench->daemon);
  if (!bench->socket.empty()) gpbus::sim::RemovePrivateSocket(bench->socket);
  bench->socket.clear();
}

}  // namespace gpbus::tools
