// The tool's bench on POSIX: the socket the library opens, or a private
// gpbus-portd on a socket of its own.
#include <cstdio>
#include <cstdlib>

#include "bench_link.h"
#include "portd/control.h"
#include "portd/portd_client.h"

namespace gpbus::tool {
namespace {

std::string g_socket;  // the private bench's socket, empty when none
gpbus::sim::Daemon g_daemon;

bool StartPrivate(const std::string& bench_file, std::string* error) {
  if (!gpbus::sim::MakePrivateSocket(&g_socket, error)) return false;
  if (!gpbus::sim::StartDaemon(gpbus::sim::PortdProgram(), g_socket, bench_file, &g_daemon, error)) {
    gpbus::sim::RemovePrivateSocket(g_socket);
    g_socket.clear();
    return false;
  }
  setenv("GPBUS_PORTDEV", g_socket.c_str(), 1);
  return true;
}

}  // namespace

int ConnectBench(const std::string& bench_file, Session& session) {
  if (bench_file.empty() && gpbus::sim::SocketAnswers(gpbus::sim::LibrarySocketPath())) {
    // A driver answers: it is a simulated bench when it serves the bench's own requests.
    std::string probe;
    session.simulated = ReadBenchText(gpbus::sim::kSimReadReport, &probe);
    return kExitOk;
  }
  std::string error;
  if (!StartPrivate(bench_file, &error)) {
    // 127: the exec failed; the program was looked for beside gpbus first.
    if (gpbus::sim::PortdProgram() == "gpbus-portd" && error.find("(exit status 127)") != std::string::npos) {
      error = "gpbus-portd is neither beside gpbus nor along PATH";
    }
    if (bench_file.empty()) {
      PrintError("no port driver at " + gpbus::sim::LibrarySocketPath() + ", and no simulated bench: " + error);
    } else {
      PrintError("the simulated bench (" + bench_file + ") did not start: " + error);
    }
    return kExitBench;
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

void DisconnectBench() {
  if (g_daemon.pid > 0) gpbus::sim::StopDaemon(&g_daemon);
  if (!g_socket.empty()) gpbus::sim::RemovePrivateSocket(g_socket);
  g_socket.clear();
}

}  // namespace gpbus::tool
