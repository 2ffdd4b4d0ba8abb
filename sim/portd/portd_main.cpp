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
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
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

// One request's answer: the header, and up to out_size bytes at out
// (kMaxPayload at most).
portdev::ReplyHeader Answer(gpbus::sim::Bench& bench, u32 code, const unsigned char* in, u32 in_size, u32 out_size,
                            unsigned char* out, std::optional<std::string>* sim_text) {
  portdev::ReplyHeader reply{0, 0};
  out_size = std::min(out_size, portdev::kMaxPayload);
  if (code == portdev::kIdentityRequest) {
    reply.returned = std::min<u32>(out_size, sizeof g_identity);
    std::memcpy(out, &g_identity, reply.returned);
    reply.ok = 1;
  } else {
    reply.ok = gpbus::sim::ServeRequest(bench, code, in, in_size, out, out_size, &reply.returned, sim_text) ? 1 : 0;
  }
  return reply;
}

void SendReply(int fd, const portdev::ReplyHeader& reply, unsigned char* answer) {
  std::memcpy(answer, &reply, sizeof reply);
  send(fd, answer, sizeof reply + reply.returned, MSG_NOSIGNAL);
}

void Serve(gpbus::sim::Bench& bench, int fd, const unsigned char* message, std::size_t size,
           std::optional<std::string>* sim_text) {
  portdev::ReplyHeader reply{0, 0};
  unsigned char answer[sizeof reply + portdev::kMaxPayload];
  portdev::RequestHeader header{};
  if (size >= sizeof header) {
    std::memcpy(&header, message, sizeof header);
    reply = Answer(bench, header.code, message + sizeof header, static_cast<u32>(size - sizeof header),
                   header.out_size, answer + sizeof reply, sim_text);
  }
  SendReply(fd, reply, answer);
}

// ---- the request channel (portdev_wire.h) ----------------------------------------

long Futex(std::uint32_t* word, int op, std::uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long the serving thread looks for a connection's next request before
// it sleeps: a program's requests come back to back, so the thread that
// has just answered one is awake for the next. It spins first, then gives
// the processor up between looks (to the client, when the two share it).
// The whole adapts, as the library's look for an answer does: an eighth
// (and a microsecond) longer each time the request came while looking,
// half as long each time it had to be slept for (a client whose requests
// come far apart, or a machine with too few processors for both sides to
// look).
constexpr std::uint32_t kPureSpinNs = 5000;
constexpr std::uint32_t kLongestLookNs = 50000;
constexpr std::uint32_t kShortestLookNs = 1000;
constexpr std::uint32_t kLookStepNs = 1000;

// What a connection's two threads share: the one that reads the socket and
// the one that serves its request channel, when its client set one up:
// from then on the client's requests come there, and the socket carries
// only the driver's identity (and the connection's end).
struct Session {
  std::mutex serving;  // one request of the client's at a time, whichever way it came
  std::optional<std::string> sim_text;  // the text this client's reads are taken from
  portdev::ChannelArea* area = nullptr;
  std::thread channel;
};

// The serving thread's robust futex list, of one word: the server word.
// When the thread ends, however it ends, the kernel sets kServerGone in
// the word (while it holds the thread's id) and wakes the client waiting
// on it. The thread's own list (the C library's) is put back at the end,
// before the area is unmapped.
class RobustServerWord {
 public:
  explicit RobustServerWord(std::uint32_t* word) {
    std::size_t size = 0;
    if (syscall(SYS_get_robust_list, 0, &saved_, &size) != 0) saved_ = nullptr;
    head_.list.next = &entry_;
    entry_.next = &head_.list;
    head_.futex_offset = reinterpret_cast<char*>(word) - reinterpret_cast<char*>(&entry_);
    head_.list_op_pending = nullptr;
    syscall(SYS_set_robust_list, &head_, sizeof head_);
  }
  ~RobustServerWord() { syscall(SYS_set_robust_list, saved_, sizeof head_); }
  RobustServerWord(const RobustServerWord&) = delete;
  RobustServerWord& operator=(const RobustServerWord&) = delete;

 private:
  robust_list_head head_{};
  robust_list entry_{};
  robust_list_head* saved_ = nullptr;
};

// The request word once it differs from served: a new request, or the
// connection's end (kRequestEnded). Looks for it for up to look_ns, and
// adapts that.
std::uint32_t AwaitRequest(portdev::ChannelArea& area, std::uint32_t served, std::uint32_t* look_ns) {
  const std::atomic_ref<std::uint32_t> request = Word(area.request);
  std::chrono::steady_clock::time_point start{};  // read once the request is not there at once
  for (std::uint32_t look = 1;; ++look) {
    const std::uint32_t seen = request.load(std::memory_order_acquire);
    if (seen != served) {
      *look_ns = std::min(*look_ns + *look_ns / 8 + kLookStepNs, kLongestLookNs);
      return seen;
    }
    if (look % 64 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (look == 64) start = now;
      const auto looked = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
      if (looked >= *look_ns) break;
      if (looked >= kPureSpinNs) sched_yield();
    }
    CpuRelax();
  }
  *look_ns = std::max(*look_ns / 2, kShortestLookNs);
  const std::atomic_ref<std::uint32_t> asleep = Word(area.driver_asleep);
  for (;;) {
    asleep.store(1, std::memory_order_seq_cst);
    const std::uint32_t seen = request.load(std::memory_order_seq_cst);
    if (seen != served) {
      asleep.store(0, std::memory_order_relaxed);
      return seen;
    }
    Futex(&area.request, FUTEX_WAIT, seen);
  }
}

// The channel's requests, one at a time, until the connection ends.
void ServeChannel(gpbus::sim::Bench& bench, Session& session, std::latch& ready) {
  portdev::ChannelArea& area = *session.area;
  const std::atomic_ref<std::uint32_t> server = Word(area.server);
  {
    const RobustServerWord robust(&area.server);
    server.store(static_cast<std::uint32_t>(gettid()), std::memory_order_seq_cst);
    ready.count_down();
    unsigned char in[portdev::kMaxPayload];
    unsigned char out[portdev::kMaxPayload];
    std::uint32_t served = 0;
    std::uint32_t look_ns = kLongestLookNs;
    for (;;) {
      const std::uint32_t seen = AwaitRequest(area, served, &look_ns);
      if ((seen & portdev::kRequestEnded) != 0) break;
      served = seen;
      // Taken out of the client's reach before they are used.
      portdev::RequestHeader header{};
      std::memcpy(&header, &area.request_header, sizeof header);
      const u32 in_size = std::min(header.in_size, portdev::kMaxPayload);
      std::memcpy(in, area.request_data, in_size);
      portdev::ReplyHeader reply{};
      {
        const std::lock_guard<std::mutex> guard(session.serving);
        reply = Answer(bench, header.code, in, in_size, header.out_size, out, &session.sim_text);
      }
      // Made here and written in one go: the client looks at the answer's
      // cache line all the while, and each write to it would take the line
      // back from the client.
      std::memcpy(&area.reply_header, &reply, sizeof reply);
      std::memcpy(area.reply_data, out, reply.returned);
      Word(area.answer).store(served, std::memory_order_seq_cst);
      if ((server.load(std::memory_order_seq_cst) & portdev::kServerWaiters) != 0) {
        server.fetch_and(~portdev::kServerWaiters);
        Futex(&area.server, FUTEX_WAKE, INT_MAX);
      }
    }
    server.store(portdev::kServerGone, std::memory_order_seq_cst);
    Futex(&area.server, FUTEX_WAKE, INT_MAX);
  }
}

// Maps the area a client offered and starts the thread that serves it.
// False when it is not one: its size sealed (so that the client cannot cut
// it short under this process) and marked as the library marks it.
bool OpenChannel(gpbus::sim::Bench& bench, Session& session, int memfd) {
  if (session.area != nullptr) return false;  // one a connection
  struct stat st {};
  const int seals = fcntl(memfd, F_GET_SEALS);
  if (fstat(memfd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(portdev::ChannelArea)) || seals < 0 ||
      (seals & F_SEAL_SHRINK) == 0) {
    return false;
  }
  void* map = mmap(nullptr, sizeof(portdev::ChannelArea), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (map == MAP_FAILED) return false;
  auto* area = static_cast<portdev::ChannelArea*>(map);
  if (area->magic != portdev::kChannelMagic || area->size != sizeof(portdev::ChannelArea)) {
    munmap(map, sizeof(portdev::ChannelArea));
    return false;
  }
  session.area = area;
  std::latch ready(1);
  session.channel = std::thread(ServeChannel, std::ref(bench), std::ref(session), std::ref(ready));
  ready.wait();  // answered once the thread serves: the client's first request finds it there
  return true;
}

// Ends the channel's thread (it finishes a request in hand first) and unmaps the area.
void CloseChannel(Session& session) {
  if (session.area == nullptr) return;
  Word(session.area->request).fetch_or(portdev::kRequestEnded, std::memory_order_seq_cst);
  Futex(&session.area->request, FUTEX_WAKE, 1);
  session.channel.join();
  munmap(session.area, sizeof(portdev::ChannelArea));
  session.area = nullptr;
}

// The next message on the connection, and the descriptor that came with
// it (-1 when none; more than one are closed).
ssize_t ReceiveMessage(int fd, unsigned char* message, std::size_t size, int* passed) {
  *passed = -1;
  iovec part{message, size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int each = -1;
      std::memcpy(&each, CMSG_DATA(c) + i * sizeof(int), sizeof each);
      if (*passed < 0) {
        *passed = each;
      } else {
        close(each);
      }
    }
  }
  return got;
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
// daemon stops): one at a time, each answered before the next is read;
// on the socket, or on the channel once the client has set one up.
void ServeClient(gpbus::sim::Bench& bench, Clients& clients, Client& client) {
  Session session;
  unsigned char message[sizeof(portdev::RequestHeader) + portdev::kMaxPayload];
  for (;;) {
    int passed = -1;
    const ssize_t got = ReceiveMessage(client.fd, message, sizeof message, &passed);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    portdev::RequestHeader header{};
    if (static_cast<std::size_t>(got) >= sizeof header) std::memcpy(&header, message, sizeof header);
    if (header.code == portdev::kChannelRequest) {
      const portdev::ReplyHeader reply{passed >= 0 && OpenChannel(bench, session, passed) ? 1u : 0u, 0};
      unsigned char answer[sizeof reply];
      SendReply(client.fd, reply, answer);
    } else {
      const std::lock_guard<std::mutex> guard(session.serving);
      Serve(bench, client.fd, message, static_cast<std::size_t>(got), &session.sim_text);
    }
    if (passed >= 0) close(passed);  // a mapping keeps the memory
  }
  CloseChannel(session);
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
