// Admission, the list of connections and the watch for clients gone.
//
// A connection's thread reads its records, and while it runs a call it
// reads nothing: a client killed then would keep its locks and its call
// until the call ended. One thread watches every connection's socket for
// its peer's close (epoll, EPOLLRDHUP, once per connection) and ends that
// connection's calls and locks at once (ConnectionLost).
#include "connections.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace gpbus::vxi11 {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> live;
  u64 next_number = 1;
  int watch_fd = -1;
};
Registry& g_registry = *new Registry;  // never destroyed: the watch uses it to the end

std::shared_ptr<Connection> ByNumber(u64 number) {
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  for (const auto& c : g_registry.live) {
    if (c->number == number) return c;
  }
  return nullptr;
}

void Watch() {
  epoll_event events[16];
  for (;;) {
    const int n = epoll_wait(g_registry.watch_fd, events, 16, -1);
    for (int i = 0; i < n; ++i) {
      const std::shared_ptr<Connection> conn = ByNumber(events[i].data.u64);
      if (conn) ConnectionLost(conn.get());
    }
  }
}

// The oldest connection that has completed no record, from address (any
// address when null); under the registry's lock.
Connection* OldestUnproven(const in_addr* address) {
  Connection* oldest = nullptr;
  for (const auto& c : g_registry.live) {
    if (c->proven || c->closing || (address != nullptr && c->peer.s_addr != address->s_addr)) continue;
    if (oldest == nullptr || c->accepted < oldest->accepted) oldest = c.get();
  }
  return oldest;
}

// Closes conn's stream for its reader, which then ends the connection; it
// counts no more. Under the registry's lock, so fd is still conn's.
void Evict(Connection* conn) {
  shutdown(conn->fd, SHUT_RDWR);
  conn->closing = true;
}

}  // namespace

void StartConnectionWatch() {
  g_registry.watch_fd = epoll_create1(EPOLL_CLOEXEC);
  std::thread(Watch).detach();
}

std::shared_ptr<Connection> AdmitConnection(int fd, const sockaddr_in& peer) {
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  int from_address = 0;
  int all = 0;
  for (const auto& c : g_registry.live) {
    if (c->closing) continue;
    ++all;
    if (c->peer.s_addr == peer.sin_addr.s_addr) ++from_address;
  }
  const bool address_full = from_address >= kMaxConnectionsPerAddress;
  const bool all_full = all >= kMaxConnections;
  if (address_full || all_full) {
    Connection* room = OldestUnproven(address_full ? &peer.sin_addr : nullptr);
    if (room == nullptr && !address_full) room = OldestUnproven(nullptr);
    if (room == nullptr) {
      close(fd);  // no room: the client sees its connection closed
      return nullptr;
    }
    Evict(room);
  }
  auto conn = std::make_shared<Connection>();
  conn->fd = fd;
  conn->peer = peer.sin_addr;
  conn->number = g_registry.next_number++;
  conn->accepted = Clock::now();
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = conn->number;
  epoll_ctl(g_registry.watch_fd, EPOLL_CTL_ADD, fd, &event);
  g_registry.live.push_back(conn);
  return conn;
}

void ReleaseConnection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  epoll_ctl(g_registry.watch_fd, EPOLL_CTL_DEL, conn->fd, nullptr);
  for (auto it = g_registry.live.begin(); it != g_registry.live.end(); ++it) {
    if (it->get() == conn.get()) {
      g_registry.live.erase(it);
      break;
    }
  }
  close(conn->fd);
}

}  // namespace gpbus::vxi11
