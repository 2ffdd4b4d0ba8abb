// The port driver device on POSIX: "\\.\NAME" is a Unix-domain socket at
// $GPBUS_PORTDEV, else /run/gpbus/NAME.
//
// A driver process can stop answering or go away at any moment, which a
// kernel driver cannot: the connect and every answer are waited for within
// a bound, and a request that gets no answer in time leaves its handle
// failed (the caller closes it and connects again).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "platform/system_calls.h"
#include "port/port_protocol.h"
#include "port/portdev_wire.h"

namespace gpbus::platform {
namespace {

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

// Milliseconds on the monotonic clock, for the answer's deadline: the bound
// is real time, whatever clock the library's waits run on.
std::uint64_t NowMs() {
  timespec now{};
  g_system_calls.clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Waits until fd has an answer, at most within_ms; false on time-out or error.
bool AwaitAnswer(int fd, std::uint32_t within_ms) {
  const std::uint64_t deadline = within_ms == kNoDeviceBound ? 0 : NowMs() + within_ms;
  for (;;) {
    int wait = -1;
    if (within_ms != kNoDeviceBound) {
      const std::uint64_t now = NowMs();
      if (now >= deadline) return false;
      wait = static_cast<int>(deadline - now);
    }
    pollfd entry{fd, POLLIN, 0};
    const int rc = g_system_calls.poll(&entry, 1, wait);
    if (rc > 0) return (entry.revents & POLLIN) != 0;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

DeviceHandle OsDeviceOpen(const char* name) {
  sockaddr_un addr{};
  if (!SocketPath(name, &addr)) return kInvalidDevice;
  const int fd = g_system_calls.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidDevice;
  // A driver whose backlog is full (it stopped accepting) makes connect
  // wait: the send time-out bounds that wait.
  const timeval bound{kDeviceOpenBoundMs / 1000, (kDeviceOpenBoundMs % 1000) * 1000};
  g_system_calls.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (g_system_calls.connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    g_system_calls.close(fd);
    return kInvalidDevice;
  }
  return fd;
}

DeviceResult OsDeviceRequest(DeviceHandle device, std::uint32_t code, const void* in,
                             std::uint32_t in_size, void* out, std::uint32_t out_size,
                             std::uint32_t* returned, std::uint32_t within_ms) {
  if (in_size > portdev::kMaxPayload || out_size > portdev::kMaxPayload) return DeviceResult::kRefused;
  unsigned char message[sizeof(portdev::RequestHeader) + portdev::kMaxPayload];
  const portdev::RequestHeader header{code, in_size, out_size};
  std::memcpy(message, &header, sizeof header);
  if (in_size != 0) std::memcpy(message + sizeof header, in, in_size);
  unsigned char answer[sizeof(portdev::ReplyHeader) + portdev::kMaxPayload];
  const int fd = static_cast<int>(device);
  // One request is outstanding at a time, so the driver's queue has room
  // for it unless the driver is stuck: no wait on the way out.
  if (g_system_calls.send(fd, message, sizeof header + in_size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    return DeviceResult::kFailed;
  }
  if (!AwaitAnswer(fd, within_ms)) return DeviceResult::kFailed;
  const ssize_t got = g_system_calls.recv(fd, answer, sizeof answer, MSG_DONTWAIT);
  if (got <= 0) return DeviceResult::kFailed;  // the driver went away
  if (got < static_cast<ssize_t>(sizeof(portdev::ReplyHeader))) return DeviceResult::kRefused;
  portdev::ReplyHeader reply{};
  std::memcpy(&reply, answer, sizeof reply);
  const std::size_t payload = static_cast<std::size_t>(got) - sizeof reply;
  if (reply.returned > out_size || reply.returned > payload) return DeviceResult::kRefused;
  if (reply.returned != 0) std::memcpy(out, answer + sizeof reply, reply.returned);
  if (returned != nullptr) *returned = reply.returned;
  return reply.ok != 0 ? DeviceResult::kDone : DeviceResult::kRefused;
}

// Between requests nothing is due from the driver: anything to read, or a
// hang-up, means it closed the connection (it was stopped or restarted).
bool OsDeviceStillOpen(DeviceHandle device) {
  pollfd entry{static_cast<int>(device), POLLIN, 0};
  return g_system_calls.poll(&entry, 1, 0) == 0;
}

void OsDeviceClose(DeviceHandle device) { g_system_calls.close(static_cast<int>(device)); }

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
    const DeviceHandle asked = device != kInvalidDevice ? device : OsDeviceOpen(name);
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
