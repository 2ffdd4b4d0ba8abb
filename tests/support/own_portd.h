// A gpbus-portd of the test's own, on a private socket named after the test
// process, serving a bench given as text ("" for the default bench); the
// library is pointed at it and starts afresh.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/library.h"
#include "portd/portd_client.h"
#include "support/child_process.h"

namespace gpbus::test {

struct OwnPortd {
  bool Start(const std::string& stem, const std::string& bench_text, std::string* error,
             const std::vector<std::string>& extra = {}) {
    socket = TempPath(stem + ".sock");
    std::remove(socket.c_str());
    std::string bench_file;
    if (!bench_text.empty()) {
      bench_file = TempPath(stem + ".bench");
      if (std::FILE* f = std::fopen(bench_file.c_str(), "w")) {
        std::fputs(bench_text.c_str(), f);
        std::fclose(f);
      }
    }
    sim::DaemonOptions options;
    options.extra = extra;
    const bool started = sim::StartDaemon(GPB_PORTD_PATH, socket, bench_file, &daemon, error, options);
    if (!bench_file.empty()) std::remove(bench_file.c_str());
    setenv("GPBUS_PORTDEV", socket.c_str(), 1);
    ResetLibraryState();
    return started;
  }
  void Stop() {
    if (daemon.pid > 0) sim::StopDaemon(&daemon);
  }
  ~OwnPortd() { Stop(); }

  std::string socket;
  sim::Daemon daemon;
};

}  // namespace gpbus::test
