// Serving one connection's stream of RPC records (the core or the abort
// channel), from a socket or, for the fuzzer, from memory.
#pragma once

#include <cstddef>
#include <memory>

#include "gateway.h"

namespace gpbus::vxi11 {

// The abort channel's port, which create_link tells clients.
extern int g_abort_port;

// A connection's buffers: every opaque field a call carries is decoded
// into one of these, within the bounds vxi11.x gives it.
struct ConnectionBuffers {
  explicit ConnectionBuffers(bool core);
  std::unique_ptr<u8[]> write;  // GATEWAY_MAX_DATA bytes (core channel only)
  std::unique_ptr<u8[]> read;
  char name[64 + 1] = {};  // GATEWAY_MAX_NAME and the string's end
  u8 command_in[1024] = {};
  u8 command_out[1024] = {};
  u8 handle[40] = {};
};

// Serves calls until the stream ends or breaks: from fd when it is a
// socket, else from size bytes at data (the replies are dropped). conn is
// the client's connection (for the abort channel, only its lifetime's).
void ServeStream(const std::shared_ptr<Connection>& conn, bool abort_channel, int fd, const unsigned char* data,
                 size_t size, ConnectionBuffers& buffers);

}  // namespace gpbus::vxi11
