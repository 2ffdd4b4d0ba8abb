// The port driver a tool of the library runs on, on POSIX: the socket the
// library opens when a driver answers there, else a private simulated
// bench (its own gpbus-portd on a private socket, which the library is
// then pointed at through GPBUS_PORTDEV). gpbus and gpbus-vxi11d start
// their benches through this one piece of code.
#pragma once

#include <string>

#include "portd/portd_client.h"

namespace gpbus::tools {

struct PrivateBench {
  std::string socket;  // the private bench's socket, empty when none
  gpbus::sim::Daemon daemon;
};

enum class BenchStart {
  kDriver,   // a driver answers at the library's socket: nothing started
  kPrivate,  // a private bench was started
  kFailed,   // neither; the error says why
};

// With bench_file empty, a driver that answers is used; otherwise (or with
// a bench file) a private bench is started on bench_file or the default
// bench. program names the tool in the error text.
BenchStart ConnectOrStartBench(const std::string& program, const std::string& bench_file, PrivateBench* bench,
                               std::string* error);
// Stops a private bench and removes its socket; nothing when none was started.
void StopPrivateBench(PrivateBench* bench);

}  // namespace gpbus::tools
