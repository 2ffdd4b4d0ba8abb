// gpbus-portd: the simulated port driver as a POSIX daemon. It serves the
// Unix-domain socket that the library's POSIX side opens for
// \\.\ZanPortDev, one request and one answer a message, for any number of
// client processes, all on one simulated bench. Each connection has a
// thread of its own, so requests for different boards (a program's boards
// each have a connection) are served side by side; the bench keeps one
// request at a time on each cable.
//
//   gpbus-portd --socket PATH [--bench FILE] [--trace-lines N]
//
// --trace-lines: how many lines each cable's bus trace keeps (20000 unless
// given; 0 keeps every line, for a reader that must see all of a long run
// however late it reads).
#include <errno.h>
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


int Usage(const char* why) {
  std::fprintf(stderr, "gpbus-portd: %s\nusage: gpbus-portd --socket PATH [--bench FILE] [--trace-lines N]\n", why);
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

// A socket file nobody listens on is left over from an earlier run.
bool RemoveStaleSocket(const sockaddr_un& addr) {
  struct stat st {};
  if (stat(addr.sun_path, &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) return false;
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(probe);
  return !live && unlink(addr.sun_path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string bench_file;
  long trace_lines = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--bench" && i + 1 < argc) {
      bench_file = argv[++i];
    } else if (arg == "--trace-lines" && i + 1 < argc) {
      char* end = nullptr;
      trace_lines = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || trace_lines < 0) return Usage("--trace-lines takes a number of lines, 0 for all");
    } else {
      return Usage(("unknown argument '" + arg + "'").c_str());
    }
  }
  if (socket_path.empty()) return Usage("--socket is required");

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
    std::fprintf(stderr, "gpbus-portd: socket path too long: %s\n", socket_path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || !RemoveStaleSocket(addr) ||
      bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::fprintf(stderr, "gpbus-portd: cannot serve %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }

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
    return 1;
  }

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
  StopClients(clients);
  close(stop_fd);
  close(listener);
  unlink(socket_path.c_str());
  return 0;
}
