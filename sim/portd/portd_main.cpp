// gpbus-portd: the simulated port driver as a POSIX daemon. It serves the
// Unix-domain socket that the library's POSIX side opens for
// \\.\ZanPortDev, one request and one answer a message, for any number of
// client processes, all on one simulated bench. Each connection has a
// thread of its own, so requests for different boards (a program's boards
// each have a connection) are served side by side; the bench keeps one
// request at a time on each cable.
//
//   gpbus-portd [--socket PATH] [--bench FILE] [--detach] [--trace-lines N]
//
// With --detach it serves in the background once its socket answers; a
// starter that waits for it (a tool's private bench) gives --ready-fd N and
// is told by a byte on N, and with --private the socket's folder goes with
// the socket. --trace-lines: how many lines each cable's bus trace keeps
// (20000 unless given; 0 keeps every line, for a reader that must see all
// of a long run however late it reads).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "board/bench.h"
#include "board/serve_request.h"
#include "port/portdev_wire.h"

namespace {

using gpbus::sim::u32;
namespace portdev = gpbus::portdev;


constexpr const char* kUsage =
    "usage: gpbus-portd [--socket PATH] [--bench FILE] [--detach] [--trace-lines N]\n"
    "  serves a simulated bench's port driver on the Unix-domain socket PATH\n"
    "  (default: $GPBUS_PORTDEV, else /run/gpbus/ZanPortDev, the library's own)\n"
    "  --socket PATH  the socket to serve\n"
    "  --bench FILE   the bench's boards and instruments (docs/bench-files.md); default: a meter at 5,\n"
    "                 a block device at 7 and a silent device at 9 on board 0\n"
    "  --detach       serves in the background: returns once the socket answers, printing the\n"
    "                 daemon's process id (kill PID stops it)\n"
    "  --trace-lines N  how many lines each cable's bus trace keeps (20000; 0: every line)\n"
    "  --help         prints this text\n"
    "  SIGTERM or SIGINT stops it; it removes its socket.\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "gpbus-portd: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// This daemon's identity, drawn at its start (see portdev::kIdentityRequest).
portdev::DriverIdentity g_identity{};

void DrawIdentity() {
  std::uint64_t instance = 0;
  if (getrandom(&instance, sizeof instance, 0) != static_cast<ssize_t>(sizeof instance)) {
    // No random source: the time and the process still tell two starts apart.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    instance = (static_cast<std::uint64_t>(now.tv_sec) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec);
  }
  g_identity = portdev::DriverIdentity{instance, static_cast<std::uint32_t>(getpid()), 0};
}

void Serve(gpbus::sim::Bench& bench, int fd, const unsigned char* message, std::size_t size,
           std::optional<std::string>* sim_text) {
  portdev::ReplyHeader reply{0, 0};
  unsigned char answer[sizeof reply + portdev::kMaxPayload];
  portdev::RequestHeader header{};
  if (size >= sizeof header) {
    std::memcpy(&header, message, sizeof header);
    const u32 in_size = static_cast<u32>(size - sizeof header);
    const u32 out_size = std::min(header.out_size, portdev::kMaxPayload);
    const unsigned char* in = message + sizeof header;
    unsigned char* out = answer + sizeof reply;
    if (header.code == portdev::kIdentityRequest) {
      reply.returned = std::min<u32>(out_size, sizeof g_identity);
      std::memcpy(out, &g_identity, reply.returned);
      reply.ok = 1;
    } else {
      const bool ok =
          gpbus::sim::ServeRequest(bench, header.code, in, in_size, out, out_size, &reply.returned, sim_text);
      reply.ok = ok ? 1 : 0;
    }
  }
  std::memcpy(answer, &reply, sizeof reply);
  send(fd, answer, sizeof reply + reply.returned, MSG_NOSIGNAL);
}

// One client connection and the thread that serves it. The descriptor is
// closed under the list's lock, so that a stop never shuts down a
// descriptor number that was given to another connection since.
struct Client {
  int fd = -1;
  bool done = false;  // the thread has ended; it may be joined
  std::thread thread;
};

struct Clients {
  std::mutex mutex;
  std::list<Client> list;
};

// A connection's requests until the client closes it (or dies, or the
// daemon stops): one at a time, each answered before the next is read.
void ServeClient(gpbus::sim::Bench& bench, Clients& clients, Client& client) {
  std::optional<std::string> sim_text;  // the text this client's reads are taken from
  unsigned char message[sizeof(portdev::RequestHeader) + portdev::kMaxPayload];
  for (;;) {
    const ssize_t got = recv(client.fd, message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    Serve(bench, client.fd, message, static_cast<std::size_t>(got), &sim_text);
  }
  std::lock_guard<std::mutex> guard(clients.mutex);
  close(client.fd);
  client.fd = -1;
  client.done = true;
}

// Joins the threads of the connections that have ended.
void Reap(Clients& clients) {
  std::list<Client> ended;
  {
    std::lock_guard<std::mutex> guard(clients.mutex);
    for (auto it = clients.list.begin(); it != clients.list.end();) {
      const auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), clients.list, it);
      it = next;
    }
  }
  for (Client& c : ended) c.thread.join();
}

// Ends every connection: a thread waiting for a request sees the end at
// once, one serving a request finishes it first (a request is bounded).
void StopClients(Clients& clients) {
  {
    std::lock_guard<std::mutex> guard(clients.mutex);
    for (Client& c : clients.list) {
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (Client& c : clients.list) c.thread.join();
  clients.list.clear();
}

// The socket the library opens when nothing else is said.
std::string DefaultSocket() {
  const char* env = std::getenv("GPBUS_PORTDEV");
  return env != nullptr && env[0] != '\0' ? env : "/run/gpbus/ZanPortDev";
}

// A socket file nobody listens on is left over from an earlier run and is
// removed; one that answers belongs to a running driver, which keeps it.
bool ClaimSocketPath(const sockaddr_un& addr, std::string* why) {
  struct stat st {};
  if (lstat(addr.sun_path, &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    *why = "it exists and is no socket";
    return false;
  }
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    *why = "a port driver (another gpbus-portd?) already serves it; stop that one first";
    return false;
  }
  if (unlink(addr.sun_path) != 0 && errno != ENOENT) {
    *why = std::string("the socket left by an earlier run cannot be removed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The folder of the default socket (/run/gpbus) is made when missing.
bool MakeSocketFolder(const std::string& path, std::string* why) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return true;
  if (mkdir(folder.c_str(), 0755) == 0) return true;
  *why = "cannot make the folder " + folder + ": " + std::strerror(errno);
  return false;
}

// Its own socket, which it created (the same file), is removed while the
// daemon still listens: a successor refuses the path until then, so the
// file removed can never be a successor's.
void RemoveOwnSocket(const std::string& path, const struct stat& own) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino) unlink(path.c_str());
}

// Tells the starter that the socket answers: a byte on the descriptor it
// gave, then the descriptor closed.
void TellReady(int fd) {
  if (fd < 0) return;
  const char ready = 1;
  while (write(fd, &ready, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string bench_file;
  long trace_lines = -1;
  bool detach = false;
  bool private_folder = false;
  int ready_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--socket" && has_value) {
      socket_path = argv[++i];
    } else if (arg == "--bench" && has_value) {
      bench_file = argv[++i];
    } else if (arg == "--trace-lines" && has_value) {
      char* end = nullptr;
      trace_lines = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || trace_lines < 0) return Usage("--trace-lines takes a number of lines, 0 for all");
    } else if (arg == "--detach") {
      detach = true;
    } else if (arg == "--private") {
      private_folder = true;  // the socket's folder is the daemon's own: removed with it
    } else if (arg == "--ready-fd" && has_value) {
      ready_fd = std::atoi(argv[++i]);
      if (ready_fd <= 2) return Usage("--ready-fd needs a descriptor above 2");
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--socket" || arg == "--bench") {
      return Usage(arg + (arg == "--socket" ? " needs a path" : " needs a file"));
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }
  if (socket_path.empty()) socket_path = DefaultSocket();

  gpbus::sim::BenchLayout layout = gpbus::sim::DefaultBench();
  if (!bench_file.empty()) {
    std::string error;
    if (!gpbus::sim::LoadBenchFile(bench_file, &layout, &error)) {
      std::fprintf(stderr, "gpbus-portd: %s\n", error.c_str());
      return 1;
    }
  }
  DrawIdentity();
  gpbus::sim::SystemClock clock;
  gpbus::sim::Bench bench(layout, &clock);
  if (!bench.ok()) {
    std::fprintf(stderr, "gpbus-portd: %s\n", bench.error().c_str());
    return 1;
  }
  if (trace_lines >= 0) bench.SetTraceLimit(static_cast<std::size_t>(trace_lines));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "gpbus-portd: socket path too long (%zu characters, at most %zu): %s\n",
                 socket_path.size(), sizeof addr.sun_path - 1, socket_path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  std::string why;
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) why = std::strerror(errno);
  if (why.empty() && MakeSocketFolder(socket_path, &why) && ClaimSocketPath(addr, &why)) {
    if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
      why = std::strerror(errno);
    }
  }
  if (!why.empty()) {
    std::fprintf(stderr, "gpbus-portd: cannot serve %s: %s\n", socket_path.c_str(), why.c_str());
    return 1;
  }
  struct stat own {};
  lstat(socket_path.c_str(), &own);

  // SIGTERM and SIGINT are read from a descriptor in the poll set, not
  // caught by a handler: a sanitizer that runs handlers late (ThreadSanitizer
  // does) could otherwise leave the loop waiting for ever.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int stop_fd = signalfd(-1, &stops, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  if (stop_fd < 0) {
    std::fprintf(stderr, "gpbus-portd: cannot wait for signals: %s\n", std::strerror(errno));
    RemoveOwnSocket(socket_path, own);
    return 1;
  }

  // Detached, the daemon is a child that outlives the command: the socket
  // answers already, so the command returns and says whom to stop.
  if (detach) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "gpbus-portd: cannot detach: %s\n", std::strerror(errno));
      RemoveOwnSocket(socket_path, own);
      return 1;
    }
    if (child > 0) {
      std::printf("gpbus-portd: serving %s (process %d; kill %d stops it)\n", socket_path.c_str(),
                  static_cast<int>(child), static_cast<int>(child));
      return 0;
    }
    setsid();
    if (chdir("/") != 0) {
      // The bench is read already; the folder only matters to umount.
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
  }
  TellReady(ready_fd);

  Clients clients;
  pollfd fds[] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;  // told to stop
    if (fds[0].revents & POLLIN) {
      Reap(clients);
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> guard(clients.mutex);
      Client& client = clients.list.emplace_back();
      client.fd = fd;
      client.thread = std::thread(ServeClient, std::ref(bench), std::ref(clients), std::ref(client));
    }
  }
  RemoveOwnSocket(socket_path, own);
  if (private_folder) {
    const std::size_t slash = socket_path.rfind('/');
    if (slash != std::string::npos && slash > 0) rmdir(socket_path.substr(0, slash).c_str());
  }
  close(listener);
  StopClients(clients);
  close(stop_fd);
  return 0;
}
