#include "portd/portd_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port/portdev_wire.h"
#include "portd/control.h"

namespace gpbus::sim {
namespace {

// How long a request to a daemon may take, connecting included.
int g_bound_ms = 10000;

// A connection whose every wait is bounded: a daemon that is stopped, or
// accepts and never answers, ends a request as a failure, never a hang.
// The connect itself waits for room in a full backlog (a daemon slow to
// accept: a Unix-domain socket's connect blocks for it, bounded by the send
// time-out; a non-blocking one would only say "try again").
int Connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval bound{g_bound_ms / 1000, (g_bound_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// answered, when given, tells a refusal (false returned, *answered true)
// from no answer at all.
bool Exchange(int fd, unsigned code, const void* in, unsigned in_size, unsigned char* out,
              unsigned out_size, unsigned* returned, bool* answered = nullptr) {
  unsigned char message[sizeof(portdev::RequestHeader) + 16];
  const portdev::RequestHeader header{code, in_size, out_size};
  std::memcpy(message, &header, sizeof header);
  if (in_size != 0) std::memcpy(message + sizeof header, in, in_size);
  if (send(fd, message, sizeof header + in_size, MSG_NOSIGNAL) < 0) return false;
  unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
  const ssize_t got = recv(fd, answer, sizeof answer, 0);
  if (got < static_cast<ssize_t>(sizeof(portdev::ReplyHeader))) return false;
  if (answered != nullptr) *answered = true;
  portdev::ReplyHeader reply{};
  std::memcpy(&reply, answer, sizeof reply);
  if (reply.ok == 0 || reply.returned > out_size) return false;
  std::memcpy(out, answer + sizeof reply, reply.returned);
  *returned = reply.returned;
  return true;
}

}  // namespace

void BoundRequests(std::uint32_t ms) {
  // setsockopt takes seconds and microseconds; a day is as good as for ever here.
  constexpr std::uint32_t kLongest = 24u * 3600u * 1000u;
  g_bound_ms = static_cast<int>(std::min(std::max<std::uint32_t>(ms, 1), kLongest));
}

bool StartDaemon(const std::string& program, const std::string& socket, const std::string& bench_file,
                 Daemon* daemon, std::string* error, const DaemonOptions& options) {
  // The daemon says on this pipe when its socket answers; the pipe's end
  // without a byte says it stopped.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = std::string("cannot start gpbus-portd: ") + std::strerror(errno);
    return false;
  }
  constexpr int kReadyFd = 3;
  std::vector<std::string> args = {program, "--socket", socket, "--ready-fd", std::to_string(kReadyFd)};
  if (!bench_file.empty()) {
    args.push_back("--bench");
    args.push_back(bench_file);
  }
  if (options.private_folder) args.push_back("--private");
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start gpbus-portd: ") + std::strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid == 0) {
    // The daemon goes with its starter, even when that one dies without
    // stopping it: nobody else would. In a process group of its own, the
    // terminal's Ctrl-C reaches the starter alone, which decides.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    if (ready[1] == kReadyFd ? fcntl(kReadyFd, F_SETFD, 0) != 0 : dup2(ready[1], kReadyFd) < 0) _exit(127);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  int polled = 0;
  while ((polled = poll(&p, 1, options.start_bound_ms)) < 0 && errno == EINTR) {
  }
  const bool told = polled == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (told) {
    daemon->pid = pid;
    daemon->socket = socket;
    return true;
  }
  if (polled == 1) {
    int status = 0;
    waitpid(pid, &status, 0);
    *error = "gpbus-portd stopped at once (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             ")";
    return false;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  *error = "gpbus-portd did not answer on " + socket + " within " + std::to_string(options.start_bound_ms) + " ms";
  return false;
}

int StopDaemon(Daemon* daemon) {
  if (daemon->pid <= 0) return -1;
  kill(daemon->pid, SIGTERM);
  int status = 0;
  waitpid(daemon->pid, &status, 0);
  daemon->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Reads a text in chunks; the request's input is the offset and, for a
// dump, the board and the time it starts at.
bool ReadChunks(const std::string& socket, unsigned code, const unsigned* board, std::uint64_t from_ns,
                std::string* text) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  text->clear();
  bool ok = true;
  for (;;) {
    unsigned in[4] = {static_cast<unsigned>(text->size()), board != nullptr ? *board : 0, 0, 0};
    std::memcpy(&in[2], &from_ns, sizeof from_ns);
    unsigned char chunk[portdev::kMaxPayload];
    unsigned got = 0;
    if (!Exchange(fd, code, in, board != nullptr ? sizeof in : sizeof in[0], chunk, sizeof chunk, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text->append(reinterpret_cast<const char*>(chunk), got);
  }
  close(fd);
  return ok;
}

}  // namespace

bool ReadSimText(const std::string& socket, unsigned code, std::string* text) {
  return ReadChunks(socket, code, nullptr, 0, text);
}

bool ReadSimVcd(const std::string& socket, int board, std::string* text, std::uint64_t from_ns) {
  const unsigned b = static_cast<unsigned>(board);
  return ReadChunks(socket, kSimReadVcd, &b, from_ns, text);
}

bool ReadSimTime(const std::string& socket, std::uint64_t* ns) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  unsigned got = 0;
  unsigned char out[8];
  const bool ok = Exchange(fd, kSimReadTime, nullptr, 0, out, sizeof out, &got) && got == sizeof out;
  close(fd);
  if (ok) std::memcpy(ns, out, sizeof out);
  return ok;
}

bool ClearSimTrace(const std::string& socket) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  unsigned got = 0;
  unsigned char none[1];
  const bool ok = Exchange(fd, kSimClearTrace, nullptr, 0, none, 0, &got);
  close(fd);
  return ok;
}

DriverAnswer ProbeDriver(const std::string& socket) {
  const int fd = Connect(socket);
  if (fd < 0) return DriverAnswer::kSilent;
  const unsigned offset = 0;
  unsigned char chunk[portdev::kMaxPayload];
  unsigned got = 0;
  bool answered = false;
  const bool ok = Exchange(fd, kSimReadReport, &offset, sizeof offset, chunk, sizeof chunk, &got, &answered);
  close(fd);
  if (ok) return DriverAnswer::kSimulated;
  return answered ? DriverAnswer::kNotSimulated : DriverAnswer::kSilent;
}

bool ReadSimRequestCount(const std::string& socket, unsigned* count) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  unsigned got = 0;
  unsigned char answer[sizeof *count];
  const bool ok = Exchange(fd, kSimReadRequestCount, nullptr, 0, answer, sizeof answer, &got) && got == sizeof answer;
  close(fd);
  if (ok) std::memcpy(count, answer, sizeof answer);
  return ok;
}

bool SocketAnswers(const std::string& socket) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string LibrarySocketPath() {
  const char* env = std::getenv("GPBUS_PORTDEV");
  return env != nullptr && env[0] != '\0' ? env : "/run/gpbus/ZanPortDev";
}

bool MakePrivateSocket(std::string* socket, std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/gpbus.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    *error = "cannot make a private directory for the simulated bench: " + std::string(std::strerror(errno));
    return false;
  }
  *socket = dir + "/portdev";
  return true;
}

void RemovePrivateSocket(const std::string& socket) {
  unlink(socket.c_str());
  const std::size_t slash = socket.rfind('/');
  if (slash != std::string::npos) rmdir(socket.substr(0, slash).c_str());
}

std::string PortdProgram() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "gpbus-portd";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "gpbus-portd";
}

}  // namespace gpbus::sim
