// gpbus-vxi11d: serves the library's boards to VISA clients on the network
// by VXI-11 (the TCP/IP Instrument Protocol): the core channel, registered
// with the system's rpcbind, the abort channel and interrupt channels.
//
//   gpbus-vxi11d [--listen ADDR] [--port N] [--abort-port N] [--no-register]
//                [--inst0 DEVICE] [--bench FILE] [--record-time MS]
//
// Device names: gpibN,ADDR and gpibN,ADDR,SEC (a device on board N), gpibN
// (the board itself), inst0 (the device --inst0 names). With no port
// driver answering (or with --bench) it serves a simulated bench of its
// own, as gpbus does, for as long as it runs.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "connections.h"
#include "gateway.h"
#include "private_bench.h"
#include "rpc_server.h"
#include "vxi11.h"

namespace {

using namespace gpbus::vxi11;

constexpr int kExitUsage = 2;
constexpr int kExitBench = 3;
constexpr int kExitNetwork = 5;
constexpr int kExitForced = 6;

std::atomic<int> g_signals{0};
int g_signal_pipe[2] = {-1, -1};

// The bounds of --record-time.
constexpr long kLeastRecordTimeMs = 10;
constexpr long kMostRecordTimeMs = 600000;

const char kUsage[] =
    "usage: gpbus-vxi11d [--listen ADDR] [--port N] [--abort-port N] [--no-register]\n"
    "                    [--inst0 DEVICE] [--bench FILE] [--record-time MS]\n"
    "  --listen ADDR   the IPv4 address both channels listen at (default 127.0.0.1)\n"
    "  --port N        the core channel's port (default: one the system picks)\n"
    "  --abort-port N  the abort channel's port (default: one the system picks)\n"
    "  --no-register   do not register the core channel with rpcbind\n"
    "  --inst0 DEVICE  the device the name inst0 stands for, e.g. gpib0,5\n"
    "  --bench FILE    serve the simulated bench FILE describes\n"
    "  --record-time MS  a connection's first record, and every record from its\n"
    "                  first byte, must be whole within MS (default 10000), else the\n"
    "                  connection is closed\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "gpbus-vxi11d: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

bool ParseNumber(const char* text, long least, long most, long* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < least || v > most) return false;
  *value = v;
  return true;
}

bool ParsePort(const char* text, int* port) {
  long v = 0;
  if (!ParseNumber(text, 0, 65535, &v)) return false;
  *port = static_cast<int>(v);
  return true;
}

// A listening socket at address:port; its port in *bound.
int Listen(const in_addr& address, int port, int* bound, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr = address;
  at.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  *bound = ntohs(at.sin_port);
  return fd;
}

bool PortAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return ok;
}

u_short RegisteredPort() {
  sockaddr_in rpcbind{};
  rpcbind.sin_family = AF_INET;
  rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return pmap_getport(&rpcbind, DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP);
}

// Registers the core channel, unless another server that answers holds the
// registration (a second gateway on this machine must not take the first's
// clients); a registration whose server is gone is replaced.
bool Register(int port) {
  const u_short existing = RegisteredPort();
  if (existing != 0 && existing != port && PortAnswers(existing)) {
    std::printf("gpbus-vxi11d: not registered with rpcbind: program %u version %u is registered by a server "
                "at port %u that answers\n",
                static_cast<unsigned>(DEVICE_CORE), static_cast<unsigned>(DEVICE_CORE_VERSION), existing);
    return false;
  }
  pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
  if (!pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, port)) {
    std::printf("gpbus-vxi11d: not registered with rpcbind: rpcbind does not answer (is it running?)\n");
    return false;
  }
  std::printf("gpbus-vxi11d: registered with rpcbind: program %u version %u tcp port %d\n",
              static_cast<unsigned>(DEVICE_CORE), static_cast<unsigned>(DEVICE_CORE_VERSION), port);
  return true;
}

// Only our own registration goes at the end.
void Unregister(int port) {
  if (RegisteredPort() == port) pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
}

void Serve(std::shared_ptr<Connection> conn, bool abort_channel) {
  const int on = 1;
  setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  {
    ConnectionBuffers buffers(!abort_channel);
    ServeStream(conn, abort_channel, conn->fd, nullptr, 0, buffers);
  }
  // A client gone loses its links and their locks.
  DropConnection(conn.get());
  ReleaseConnection(conn);
}

// The first SIGTERM or SIGINT stops the gateway once its calls have ended;
// a second ends it at once.
void OnSignal(int) {
  if (g_signals.fetch_add(1) > 0) _exit(kExitForced);
  const char byte = 1;
  if (write(g_signal_pipe[1], &byte, 1) < 0) {
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// libtirpc's portmapper calls keep a 16-byte address record (Debian's 1.3.3):
// not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
#endif

int main(int argc, char** argv) {
  std::string bench_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool takes_value = a == "--listen" || a == "--port" || a == "--abort-port" || a == "--inst0" ||
                             a == "--bench" || a == "--record-time";
    if (takes_value && i + 1 == argc) return Usage(a + " needs a value");
    if (a == "--listen") {
      g_settings.listen = argv[++i];
    } else if (a == "--port") {
      if (!ParsePort(argv[++i], &g_settings.core_port)) return Usage(std::string("bad port '") + argv[i] + "'");
    } else if (a == "--abort-port") {
      if (!ParsePort(argv[++i], &g_settings.abort_port)) return Usage(std::string("bad port '") + argv[i] + "'");
    } else if (a == "--no-register") {
      g_settings.register_rpcbind = false;
    } else if (a == "--inst0") {
      g_settings.inst0 = argv[++i];
      Target t;
      if (!ParseDeviceName(g_settings.inst0, &t)) return Usage("bad device '" + g_settings.inst0 + "' for inst0");
    } else if (a == "--bench") {
      bench_file = argv[++i];
    } else if (a == "--record-time") {
      long ms = 0;
      if (!ParseNumber(argv[++i], kLeastRecordTimeMs, kMostRecordTimeMs, &ms)) {
        return Usage(std::string("bad record time '") + argv[i] + "': 10 to 600000 ms");
      }
      g_settings.record_time_ms = static_cast<u32>(ms);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }
  in_addr listen_at{};
  if (inet_pton(AF_INET, g_settings.listen.c_str(), &listen_at) != 1) {
    return Usage("bad listen address '" + g_settings.listen + "': an IPv4 address");
  }

  gpbus::tools::PrivateBench bench;
  std::string error;
  const gpbus::tools::BenchStart start = gpbus::tools::ConnectOrStartBench("gpbus-vxi11d", bench_file, &bench, &error);
  if (start == gpbus::tools::BenchStart::kFailed) {
    std::fprintf(stderr, "gpbus-vxi11d: %s\n", error.c_str());
    return kExitBench;
  }
  if (start == gpbus::tools::BenchStart::kPrivate) {
    std::printf("gpbus-vxi11d: no port driver; running on the simulated bench (%s)\n",
                bench_file.empty() ? "default bench" : bench_file.c_str());
    // Local programs share the bench through its socket.
    std::printf("gpbus-vxi11d: local programs reach it with GPBUS_PORTDEV=%s\n", bench.socket.c_str());
  }

  signal(SIGPIPE, SIG_IGN);
  if (pipe(g_signal_pipe) != 0) return kExitNetwork;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  int core_port = 0;
  const int core_fd = Listen(listen_at, g_settings.core_port, &core_port, &error);
  const int abort_fd = core_fd < 0 ? -1 : Listen(listen_at, g_settings.abort_port, &g_abort_port, &error);
  if (core_fd < 0 || abort_fd < 0) {
    std::fprintf(stderr, "gpbus-vxi11d: cannot listen at %s: %s\n", g_settings.listen.c_str(), error.c_str());
    gpbus::tools::StopPrivateBench(&bench);
    return kExitNetwork;
  }

  StartWorkers();
  StartConnectionWatch();
  for (int b = 0; b < kBoards; ++b) {
    if (BoardKnown(b)) std::printf("gpbus-vxi11d: board %d: gpib%d\n", b, b);
  }
  const bool registered = g_settings.register_rpcbind && Register(core_port);
  std::printf("gpbus-vxi11d: serving VXI-11 at %s: core channel port %d, abort channel port %d\n",
              g_settings.listen.c_str(), core_port, g_abort_port);
  std::fflush(stdout);

  pollfd fds[3] = {{core_fd, POLLIN, 0}, {abort_fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::shared_ptr<Connection> conn = AdmitConnection(fd, peer);
      if (conn) std::thread(Serve, std::move(conn), i == 1).detach();
    }
  }
  if (registered) Unregister(core_port);
  StopWorkers();
  gpbus::tools::StopPrivateBench(&bench);
  std::printf("gpbus-vxi11d: stopped\n");
  std::fflush(stdout);
  // The connections' threads may still wait for replies: the process ends
  // without them, and the library closes as it unloads (its board records
  // say this program no longer uses the boards).
  std::exit(0);
}
