// The gateway's connections: how many it takes, from whom, and the watch
// that notices a client gone while its connection's thread waits in a call.
#pragma once

#include <memory>

#include "gateway.h"

namespace gpbus::vxi11 {

constexpr int kMaxConnections = 512;            // core and abort channels together
constexpr int kMaxConnectionsPerAddress = 128;  // of one client address

// Starts the watch (once, before the first connection).
void StartConnectionWatch();

// Takes the accepted connection fd from peer, or closes it: a connection
// past a limit first makes room by closing the oldest connection that has
// completed no record yet (of the same address, else of any), and is
// closed itself when there is none. Null when fd was closed.
std::shared_ptr<Connection> AdmitConnection(int fd, const sockaddr_in& peer);
// The connection's end, after its stream: out of the watch and the counts, fd closed.
void ReleaseConnection(const std::shared_ptr<Connection>& conn);

}  // namespace gpbus::vxi11
