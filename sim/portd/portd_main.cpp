// gpbus-portd: the simulated port driver as a POSIX daemon. It serves the
// Unix-domain socket that the library's POSIX side opens for
// \\.\ZanPortDev, one request and one answer a message, for any number of
// client processes, all on one simulated bench.
//
//   gpbus-portd --socket PATH [--bench FILE]
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/serve_request.h"
#include "port/portdev_wire.h"

namespace {

using gpbus::sim::u32;
namespace portdev = gpbus::portdev;


int Usage(const char* why) {
  std::fprintf(stderr, "gpbus-portd: %s\nusage: gpbus-portd --socket PATH [--bench FILE]\n", why);
  return 2;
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
    const bool ok =
        gpbus::sim::ServeRequest(bench, header.code, in, in_size, out, out_size, &reply.returned, sim_text);
    reply.ok = ok ? 1 : 0;
  }
  std::memcpy(answer, &reply, sizeof reply);
  send(fd, answer, sizeof reply + reply.returned, MSG_NOSIGNAL);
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
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--bench" && i + 1 < argc) {
      bench_file = argv[++i];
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
  gpbus::sim::SystemClock clock;
  gpbus::sim::Bench bench(layout, &clock);
  if (!bench.ok()) {
    std::fprintf(stderr, "gpbus-portd: %s\n", bench.error().c_str());
    return 1;
  }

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

  constexpr std::size_t kFirstClient = 2;  // after the listener and the signals
  std::vector<pollfd> fds = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::map<int, std::optional<std::string>> sim_texts;  // by client: the text its reads are taken from
  unsigned char message[sizeof(portdev::RequestHeader) + portdev::kMaxPayload];
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;  // told to stop
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) fds.push_back({client, POLLIN, 0});
    }
    for (std::size_t i = kFirstClient; i < fds.size();) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = recv(fds[i].fd, message, sizeof message, 0);
        if (got <= 0) {
          sim_texts.erase(fds[i].fd);
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        Serve(bench, fds[i].fd, message, static_cast<std::size_t>(got), &sim_texts[fds[i].fd]);
      }
      ++i;
    }
  }
  for (std::size_t i = kFirstClient; i < fds.size(); ++i) close(fds[i].fd);
  close(stop_fd);
  close(listener);
  unlink(socket_path.c_str());
  return 0;
}
