// Admission and the list of connections.
#include "connections.h"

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
};
Registry& g_registry = *new Registry;  // never destroyed: connections' threads use it to the end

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
  g_registry.live.push_back(conn);
  return conn;
}

void ReleaseConnection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard<std::mutex> guard(g_registry.mutex);
  for (auto it = g_registry.live.begin(); it != g_registry.live.end(); ++it) {
    if (it->get() == conn.get()) {
      g_registry.live.erase(it);
      break;
    }
  }
  close(conn->fd);
}

}  // namespace gpbus::vxi11
