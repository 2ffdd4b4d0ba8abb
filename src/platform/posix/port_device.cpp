// The port driver device on POSIX: "\\.\NAME" is a Unix-domain socket at
// $GPBUS_PORTDEV, else /run/gpbus/NAME.
//
// A driver process can stop answering or go away at any moment, which a
// kernel driver cannot: the connect and every answer are waited for within
// a bound, and a request that gets no answer in time leaves its handle
// failed (the caller closes it and connects again).
//
// Each connection offers the driver a request channel in shared memory
// when it opens (portdev_wire.h). Once the driver has taken it, the
// requests go there: while the driver's thread is awake a request costs no
// system call on either side, where the socket costs a send and a receive
// on each. The socket stays for the driver's identity, and carries every
// request when the channel cannot be had (a driver that refuses it, a map
// that fails, or GPBUS_PORTDEV_CHANNEL=0).
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/os.h"
#include "platform/system_calls.h"
#include "port/port_protocol.h"
#include "port/portdev_wire.h"

namespace gpbus::platform {
namespace {

using portdev::ChannelArea;

// How a connection's requests go: the channel offered and its answer not
// yet read, the channel, or the socket.
enum class Path : std::uint8_t { kOffered, kChannel, kSocket };

// How long a request looks for its answer before it sleeps: spinning
// for the first few microseconds, then giving the processor up between
// looks (to the driver's thread, when the two share it). A driver whose
// thread is awake answers a register access within the first; one that
// has to be woken within the whole. The whole adapts on each connection:
// an eighth (and a microsecond) longer each time looking paid, half as
// long each time the answer had to be slept for. With processors to spare
// it stays at its longest (it bears one miss in seven, a thread the
// system put aside for a while); on a machine where the two sides share
// too few, looking keeps the driver from running, and it shrinks to a
// microsecond.
constexpr std::uint32_t kPureSpinNs = 4000;
constexpr std::uint32_t kLongestLookNs = 40000;
constexpr std::uint32_t kShortestLookNs = 1000;
constexpr std::uint32_t kLookStepNs = 1000;

// What a device handle stands for, made at open.
struct Connection {
  int fd = -1;
  Path path = Path::kSocket;
  ChannelArea* area = nullptr;  // mapped while offered or in use
  // The socket's receive time-out as last set (ReceivePiece): a request
  // sets it only when its bound differs. A new socket has none.
  std::uint32_t receive_piece_ms = kNoDeviceBound;
  std::uint32_t look_ns = kLongestLookNs;  // how long a request on the channel looks for its answer
};

Connection& Of(DeviceHandle device) { return *reinterpret_cast<Connection*>(device); }

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool SocketPath(const char* name, sockaddr_un* addr) {
  constexpr char kPrefix[] = "\\\\.\\";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* env = g_system_calls.getenv("GPBUS_PORTDEV");
  addr->sun_family = AF_UNIX;
  const int n = (env != nullptr && env[0] != '\0')
                    ? std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s", env)
                    : std::snprintf(addr->sun_path, sizeof addr->sun_path, "/run/gpbus/%s",
                                    name + sizeof kPrefix - 1);
  return n > 0 && static_cast<std::size_t>(n) < sizeof addr->sun_path;
}

// Nanoseconds on the monotonic clock, for the answer's deadline: the bound
// is real time, whatever clock the library's waits run on.
std::uint64_t NowNs() {
  timespec now{};
  g_system_calls.clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// What is left of a bound of within_ms that began at start_ns; 0 when none.
std::uint32_t Remaining(std::uint32_t within_ms, std::uint64_t start_ns) {
  if (within_ms == kNoDeviceBound) return kNoDeviceBound;
  const std::uint64_t spent_ms = (NowNs() - start_ns) / 1000000;
  return spent_ms >= within_ms ? 0 : static_cast<std::uint32_t>(within_ms - spent_ms);
}

// The socket's receive time-out for a bound: half of it, 50 ms at most.
// The kernel times it on its coarse timer (whole ticks, coarser still for
// long waits), so it only takes the wait near the bound; what is left is
// waited for with poll, to the millisecond. It changes only with the bound.
constexpr std::uint32_t kReceivePieceMs = 50;

std::uint32_t ReceivePiece(std::uint32_t within_ms) {
  if (within_ms == kNoDeviceBound) return kNoDeviceBound;
  return std::clamp<std::uint32_t>(within_ms / 2, 1, kReceivePieceMs);
}

// The socket's receive time-out made piece_ms, with a system call only
// when that is not what it is already.
bool SetReceivePiece(Connection& c, std::uint32_t piece_ms) {
  if (c.receive_piece_ms == piece_ms) return true;
  timeval bound{};  // zero: no time-out
  if (piece_ms != kNoDeviceBound) {
    bound.tv_sec = static_cast<time_t>(piece_ms / 1000);
    bound.tv_usec = static_cast<suseconds_t>((piece_ms % 1000) * 1000);
  }
  if (g_system_calls.setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return false;
  c.receive_piece_ms = piece_ms;
  return true;
}

// The driver's next message into buffer, waited for at most within_ms from
// start_ns: its size, or -1 when none came in time or the connection broke
// (0 bytes: the driver closed it).
ssize_t Receive(Connection& c, void* buffer, std::size_t size, std::uint32_t within_ms, std::uint64_t start_ns) {
  const std::uint32_t piece = ReceivePiece(within_ms);
  if (!SetReceivePiece(c, piece)) return -1;
  for (int flags = 0;;) {
    const ssize_t got = g_system_calls.recv(c.fd, buffer, size, flags);
    if (got > 0) return got;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
    // Woken without an answer: by the time-out, or by a signal.
    const std::uint32_t left = Remaining(within_ms, start_ns);
    if (left == 0) return -1;
    flags = 0;
    if (left < piece) {  // the last stretch, to the millisecond
      pollfd entry{c.fd, POLLIN, 0};
      const int ready = g_system_calls.poll(&entry, 1, static_cast<int>(left));
      if (ready == 0 || (ready < 0 && errno != EINTR)) return -1;
      if (ready > 0) flags = MSG_DONTWAIT;
    }
  }
}

// The answer's header and payload, as the caller's out and returned.
DeviceResult TakeReply(const portdev::ReplyHeader& reply, const unsigned char* payload, std::size_t payload_size,
                       void* out, std::uint32_t out_size, std::uint32_t* returned) {
  if (reply.returned > out_size || reply.returned > payload_size) return DeviceResult::kRefused;
  if (reply.returned != 0) std::memcpy(out, payload, reply.returned);
  if (returned != nullptr) *returned = reply.returned;
  return reply.ok != 0 ? DeviceResult::kDone : DeviceResult::kRefused;
}

DeviceResult SocketRequest(Connection& c, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                           std::uint32_t out_size, std::uint32_t* returned, std::uint32_t within_ms,
                           std::uint64_t start_ns) {
  unsigned char message[sizeof(portdev::RequestHeader) + portdev::kMaxPayload];
  const portdev::RequestHeader header{code, in_size, out_size};
  std::memcpy(message, &header, sizeof header);
  if (in_size != 0) std::memcpy(message + sizeof header, in, in_size);
  // One request is outstanding at a time, so the driver's queue has room
  // for it unless the driver is stuck: no wait on the way out.
  if (g_system_calls.send(c.fd, message, sizeof header + in_size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    return DeviceResult::kFailed;
  }
  unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
  const ssize_t got = Receive(c, answer, sizeof answer, within_ms, start_ns);
  if (got < 0) return DeviceResult::kFailed;
  portdev::ReplyHeader reply{};
  if (got < static_cast<ssize_t>(sizeof reply)) return DeviceResult::kRefused;
  std::memcpy(&reply, answer, sizeof reply);
  return TakeReply(reply, answer + sizeof reply, static_cast<std::size_t>(got) - sizeof reply, out, out_size,
                   returned);
}

// Offers the driver a channel for c: a memfd of the area's size, sealed so
// that neither side can cut it short under the other, mapped here and its
// descriptor sent with the offer. False leaves c on the socket.
bool OfferChannel(Connection& c) {
  const int memfd = g_system_calls.memfd_create("gpbus-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) return false;
  void* map = MAP_FAILED;
  if (g_system_calls.ftruncate(memfd, sizeof(ChannelArea)) == 0 &&
      g_system_calls.fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    map = g_system_calls.mmap(nullptr, sizeof(ChannelArea), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  }
  bool sent = false;
  if (map != MAP_FAILED) {
    auto* area = static_cast<ChannelArea*>(map);  // a new memfd reads as zeros
    area->magic = portdev::kChannelMagic;
    area->size = sizeof(ChannelArea);
    const portdev::ChannelOffer offer(memfd);
    sent = g_system_calls.sendmsg(c.fd, &offer.message, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof(portdev::RequestHeader));
    if (sent) {
      c.area = area;
    } else {
      g_system_calls.munmap(map, sizeof(ChannelArea));
    }
  }
  g_system_calls.close(memfd);  // the mapping keeps the memory
  return sent;
}

// The driver's answer to the offer, read at the connection's first
// request within that request's bound: the channel or the socket from
// then on. False when no answer came: the handle has failed.
bool SettleOffer(Connection& c, std::uint32_t within_ms, std::uint64_t start_ns) {
  unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
  const ssize_t got = Receive(c, answer, sizeof answer, within_ms, start_ns);
  if (got < 0) return false;
  portdev::ReplyHeader reply{};
  if (got >= static_cast<ssize_t>(sizeof reply)) std::memcpy(&reply, answer, sizeof reply);
  if (reply.ok != 0) {
    c.path = Path::kChannel;
  } else {
    g_system_calls.munmap(c.area, sizeof(ChannelArea));
    c.area = nullptr;
    c.path = Path::kSocket;
  }
  return true;
}

// Waits for the answer to request number count: looking for it for up to
// look_ns (and adapting that, see kLongestLookNs), then asleep on the
// server word, which the driver's answer and the end of its serving thread
// both wake. False when the bound passed first, or the driver's thread has
// ended.
bool AwaitAnswer(ChannelArea& area, std::uint32_t count, std::uint32_t within_ms, std::uint32_t* look_ns) {
  const std::atomic_ref<std::uint32_t> answer = Word(area.answer);
  const std::atomic_ref<std::uint32_t> server = Word(area.server);
  // The clock is read once the answer is not there at once: the bound
  // counts from a microsecond or so after the request went out.
  std::uint64_t start = 0;
  for (std::uint32_t look = 1;; ++look) {
    if (answer.load(std::memory_order_acquire) == count) {
      *look_ns = std::min(*look_ns + *look_ns / 8 + kLookStepNs, kLongestLookNs);
      return true;
    }
    if (look % 32 != 0) {
      CpuRelax();
      continue;
    }
    if ((server.load(std::memory_order_relaxed) & portdev::kServerGone) != 0) return false;
    const std::uint64_t now = NowNs();
    if (look == 32) start = now;
    if (now - start >= *look_ns) break;
    if (now - start >= kPureSpinNs) g_system_calls.sched_yield();
  }
  *look_ns = std::max(*look_ns / 2, kShortestLookNs);
  const std::uint64_t deadline =
      within_ms == kNoDeviceBound ? UINT64_MAX : start + std::uint64_t{within_ms} * 1000000;
  for (;;) {
    std::uint32_t seen = server.load(std::memory_order_seq_cst);
    if ((seen & portdev::kServerGone) != 0) return false;
    if ((seen & portdev::kServerWaiters) == 0) {
      if (!server.compare_exchange_strong(seen, seen | portdev::kServerWaiters)) continue;
      seen |= portdev::kServerWaiters;
    }
    if (answer.load(std::memory_order_seq_cst) == count) {
      server.compare_exchange_strong(seen, seen & ~portdev::kServerWaiters);  // the driver may have cleared it
      return true;
    }
    timespec wait{};
    const timespec* bound = nullptr;
    if (deadline != UINT64_MAX) {
      const std::uint64_t now = NowNs();
      if (now >= deadline) return false;
      wait.tv_sec = static_cast<time_t>((deadline - now) / 1000000000u);
      wait.tv_nsec = static_cast<long>((deadline - now) % 1000000000u);
      bound = &wait;
    }
    if (g_system_calls.futex(&area.server, FUTEX_WAIT, seen, bound) != 0 && errno == ETIMEDOUT) return false;
  }
}

DeviceResult ChannelRequest(Connection& c, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                            std::uint32_t out_size, std::uint32_t* returned, std::uint32_t within_ms) {
  ChannelArea& area = *c.area;
  // The driver's thread has ended (the driver was stopped or killed): no
  // answer can come, and nothing need be waited for.
  if ((Word(area.server).load(std::memory_order_acquire) & portdev::kServerGone) != 0) return DeviceResult::kFailed;
  const portdev::RequestHeader header{code, in_size, out_size};
  std::memcpy(&area.request_header, &header, sizeof header);
  if (in_size != 0) std::memcpy(area.request_data, in, in_size);
  const std::uint32_t count =
      (Word(area.request).fetch_add(portdev::kRequestStep, std::memory_order_seq_cst) + portdev::kRequestStep) &
      ~portdev::kRequestEnded;
  if (Word(area.driver_asleep).load(std::memory_order_seq_cst) != 0) {
    g_system_calls.futex(&area.request, FUTEX_WAKE, 1, nullptr);
  }
  if (!AwaitAnswer(area, count, within_ms, &c.look_ns)) return DeviceResult::kFailed;
  // Taken once and checked: the driver cannot make the copy overrun out.
  portdev::ReplyHeader reply{};
  std::memcpy(&reply, &area.reply_header, sizeof reply);
  return TakeReply(reply, area.reply_data, sizeof area.reply_data, out, out_size, returned);
}

// GPBUS_PORTDEV_CHANNEL=0 keeps every connection on the socket.
bool ChannelWanted() {
  const char* env = g_system_calls.getenv("GPBUS_PORTDEV_CHANNEL");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

// A connection to the driver at name, offering it the channel when offer is set.
DeviceHandle OpenConnection(const char* name, bool offer) {
  sockaddr_un addr{};
  if (!SocketPath(name, &addr)) return kInvalidDevice;
  const int fd = g_system_calls.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidDevice;
  // A driver whose backlog is full (it stopped accepting) makes connect
  // wait: the send time-out bounds that wait.
  const timeval bound{kDeviceOpenBoundMs / 1000, (kDeviceOpenBoundMs % 1000) * 1000};
  g_system_calls.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  Connection* c = nullptr;
  if (g_system_calls.connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (c = new (std::nothrow) Connection{}) == nullptr) {
    g_system_calls.close(fd);
    return kInvalidDevice;
  }
  c->fd = fd;
  // The offer's answer is read by the first request, within its bound: the
  // open does not wait for a driver that takes connections and never answers.
  if (offer && ChannelWanted() && OfferChannel(*c)) c->path = Path::kOffered;
  return reinterpret_cast<DeviceHandle>(c);
}

}  // namespace

DeviceHandle OsDeviceOpen(const char* name) { return OpenConnection(name, true); }

DeviceResult OsDeviceRequest(DeviceHandle device, std::uint32_t code, const void* in,
                             std::uint32_t in_size, void* out, std::uint32_t out_size,
                             std::uint32_t* returned, std::uint32_t within_ms) {
  if (in_size > portdev::kMaxPayload || out_size > portdev::kMaxPayload) return DeviceResult::kRefused;
  Connection& c = Of(device);
  if (c.path == Path::kChannel && code != portdev::kIdentityRequest) {
    return ChannelRequest(c, code, in, in_size, out, out_size, returned, within_ms);
  }
  const std::uint64_t start = NowNs();
  if (c.path == Path::kOffered) {
    if (!SettleOffer(c, within_ms, start)) return DeviceResult::kFailed;
    if (c.path == Path::kChannel && code != portdev::kIdentityRequest) {
      const std::uint32_t left = Remaining(within_ms, start);
      if (left == 0) return DeviceResult::kFailed;
      return ChannelRequest(c, code, in, in_size, out, out_size, returned, left);
    }
  }
  return SocketRequest(c, code, in, in_size, out, out_size, returned, within_ms, start);
}

void OsDeviceClose(DeviceHandle device) {
  Connection* c = &Of(device);
  if (c->area != nullptr) g_system_calls.munmap(c->area, sizeof(ChannelArea));
  g_system_calls.close(c->fd);
  delete c;
}

// What the driver behind name is: the socket's canonical path, its file's
// device and inode, and the instance number the driver tells (asked over
// device, or a connection made for it). Neither the spelling of the path
// nor the file's times enter: the same driver named two ways, or its
// socket touched, is one driver; one started again has another instance.
DeviceResult OsDeviceScope(DeviceHandle device, const char* name, std::uint32_t within_ms, char* out,
                           std::uint32_t size) {
  std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a, 64 bits
  auto mix = [&hash](const void* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      hash ^= static_cast<const unsigned char*>(data)[i];
      hash *= 0x100000001B3ull;
    }
  };
  DeviceResult result = DeviceResult::kDone;
  bool known = false;
  sockaddr_un addr{};
  struct stat st {};
  portdev::DriverIdentity identity{};
  if (SocketPath(name, &addr) && g_system_calls.stat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A connection made for the question alone needs no channel.
    const DeviceHandle asked = device != kInvalidDevice ? device : OpenConnection(name, false);
    if (asked != kInvalidDevice) {
      std::uint32_t got = 0;
      result = OsDeviceRequest(asked, portdev::kIdentityRequest, nullptr, 0, &identity, sizeof identity, &got,
                               within_ms);
      // A driver that does not tell who it is is known by its socket file alone.
      if (result != DeviceResult::kDone || got != sizeof identity) identity = portdev::DriverIdentity{};
      known = result != DeviceResult::kFailed;
      if (asked != device) OsDeviceClose(asked);
    }
  }
  if (known) {
    char canonical[PATH_MAX];
    const char* path = g_system_calls.realpath(addr.sun_path, canonical) != nullptr ? canonical : addr.sun_path;
    mix(path, std::strlen(path));
    const std::uint64_t what[] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  identity.instance};
    mix(what, sizeof what);
  } else {
    // No driver there, or none that answers: nothing to share with another program.
    const std::uint32_t pid = OsProcessId();
    mix(&pid, sizeof pid);
  }
  if (size != 0) std::snprintf(out, size, "d%016llx", static_cast<unsigned long long>(hash));
  return result == DeviceResult::kFailed && device != kInvalidDevice ? DeviceResult::kFailed : DeviceResult::kDone;
}

}  // namespace gpbus::platform
