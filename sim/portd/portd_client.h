// Starting a private gpbus-portd and reading its bench's trace and report:
// for tools and tests on POSIX.
#pragma once

#include <string>
#include <vector>

namespace gpbus::sim {

struct Daemon {
  int pid = -1;
  std::string socket;
};

// Starts program (the gpbus-portd binary) serving socket, on bench_file or
// the default bench, with extra arguments; waits until it answers. False
// with error on failure.
bool StartDaemon(const std::string& program, const std::string& socket, const std::string& bench_file,
                 Daemon* daemon, std::string* error, const std::vector<std::string>& extra = {});
// Sends SIGTERM and waits; returns the exit status (-1 when it did not exit normally).
int StopDaemon(Daemon* daemon);

// The text of a kSimRead* request (trace or report) from the daemon at socket.
bool ReadSimText(const std::string& socket, unsigned code, std::string* text);
bool ClearSimTrace(const std::string& socket);
// The port driver's requests the bench at socket has served so far.
bool ReadSimRequestCount(const std::string& socket, unsigned* count);
// The Value Change Dump of board's cable from the daemon at socket.
bool ReadSimVcd(const std::string& socket, int board, std::string* text);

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
