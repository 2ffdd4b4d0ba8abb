#include "portd/portd_client.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "port/portdev_wire.h"
#include "portd/control.h"

namespace gpbus::sim {
namespace {

constexpr int kStartWaitMs = 5000;

int Connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void SleepMs(int ms) {
  timespec t{0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

bool Exchange(int fd, unsigned code, const void* in, unsigned in_size, unsigned char* out,
              unsigned out_size, unsigned* returned) {
  unsigned char message[sizeof(portdev::RequestHeader) + 16];
  const portdev::RequestHeader header{code, in_size, out_size};
  std::memcpy(message, &header, sizeof header);
  if (in_size != 0) std::memcpy(message + sizeof header, in, in_size);
  if (send(fd, message, sizeof header + in_size, MSG_NOSIGNAL) < 0) return false;
  unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
  const ssize_t got = recv(fd, answer, sizeof answer, 0);
  if (got < static_cast<ssize_t>(sizeof(portdev::ReplyHeader))) return false;
  portdev::ReplyHeader reply{};
  std::memcpy(&reply, answer, sizeof reply);
  if (reply.ok == 0 || reply.returned > out_size) return false;
  std::memcpy(out, answer + sizeof reply, reply.returned);
  *returned = reply.returned;
  return true;
}

}  // namespace

bool StartDaemon(const std::string& program, const std::string& socket, const std::string& bench_file,
                 Daemon* daemon, std::string* error, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {program, "--socket", socket};
  if (!bench_file.empty()) {
    args.push_back("--bench");
    args.push_back(bench_file);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start gpbus-portd: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The daemon goes with its starter, even when that one dies without
    // stopping it: nobody else would.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  for (int waited = 0; waited < kStartWaitMs; waited += 5) {
    const int fd = Connect(socket);
    if (fd >= 0) {
      close(fd);
      daemon->pid = pid;
      daemon->socket = socket;
      return true;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *error = "gpbus-portd stopped at once (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
      return false;
    }
    SleepMs(5);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  *error = "gpbus-portd did not answer on " + socket;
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
// dump, the board.
bool ReadChunks(const std::string& socket, unsigned code, const unsigned* board, std::string* text) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  text->clear();
  bool ok = true;
  for (;;) {
    const unsigned in[2] = {static_cast<unsigned>(text->size()), board != nullptr ? *board : 0};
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
  return ReadChunks(socket, code, nullptr, text);
}

bool ReadSimVcd(const std::string& socket, int board, std::string* text) {
  const unsigned b = static_cast<unsigned>(board);
  return ReadChunks(socket, kSimReadVcd, &b, text);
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
