// Starting a private gpbus-portd and reading its bench's trace and report:
// for tools and tests on POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gpbus::sim {

struct Daemon {
  int pid = -1;
  std::string socket;
};

struct DaemonOptions {
  bool private_folder = false;  // the socket's folder is the daemon's: it removes it at exit
  int start_bound_ms = 30000;   // how long the start may take at most
  std::vector<std::string> extra;  // more arguments (--trace-lines N)
};

// Starts program (the gpbus-portd binary) serving socket, on bench_file or
// the default bench, in a process group of its own, stopped by SIGTERM
// when the starter dies; returns once it says its socket answers. False
// with error on failure.
bool StartDaemon(const std::string& program, const std::string& socket, const std::string& bench_file,
                 Daemon* daemon, std::string* error, const DaemonOptions& options = {});
// Every wait of the requests below (connecting, sending, the answer) is
// bounded by ms (10000 unless set): a daemon that does not answer fails them.
void BoundRequests(std::uint32_t ms);
// Sends SIGTERM and waits; returns the exit status (-1 when it did not exit normally).
int StopDaemon(Daemon* daemon);

// The text of a kSimRead* request (trace or report) from the daemon at socket.
bool ReadSimText(const std::string& socket, unsigned code, std::string* text);
bool ClearSimTrace(const std::string& socket);
// The Value Change Dump of board's cable from the daemon at socket, from
// from_ns of its clock on (ReadSimTime's), or whole.
bool ReadSimVcd(const std::string& socket, int board, std::string* text, std::uint64_t from_ns = 0);
// The daemon's bench clock now, in ns.
bool ReadSimTime(const std::string& socket, std::uint64_t* ns);
// The port driver's requests the bench at socket has served so far.
bool ReadSimRequestCount(const std::string& socket, unsigned* count);

// What a driver that takes connections answers to a simulated bench's own
// request: the bench's report (a simulated bench), a refusal (another port
// driver), or nothing within the bound (stopped, stuck).
enum class DriverAnswer { kSimulated, kNotSimulated, kSilent };
DriverAnswer ProbeDriver(const std::string& socket);
// Does something accept connections on socket (a port driver, simulated or not)?
bool SocketAnswers(const std::string& socket);
// The socket the library opens for the port driver: $GPBUS_PORTDEV, else the system's.
std::string LibrarySocketPath();
// A socket path in a new private directory; RemovePrivateSocket removes both.
bool MakePrivateSocket(std::string* socket, std::string* error);
void RemovePrivateSocket(const std::string& socket);
// gpbus-portd beside the running program, else by name along PATH.
std::string PortdProgram();

}  // namespace gpbus::sim
