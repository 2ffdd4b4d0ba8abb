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

// Where a stream of records (ONC RPC record marking) stands: whether a
// record has begun and not ended, since when, and how many ended.
struct RecordScan {
  u32 mark = 0;  // the bytes of a fragment's mark so far
  int mark_bytes = 0;
  u32 fragment_left = 0;
  bool last = false;  // the fragment is its record's last
  bool in_record = false;
  Clock::time_point record_started{};
  u64 records = 0;
};
// Takes size more bytes of the stream, which came at now.
void ScanRecords(RecordScan& scan, const u8* bytes, size_t size, Clock::time_point now);

// Serves calls until the stream ends or breaks: from fd when it is a
// socket, else from size bytes at data (the replies are dropped). conn is
// the client's connection (for the abort channel, only its lifetime's). A
// socket's stream is closed when a record is not whole within
// g_settings.record_time_ms of its first byte, or the first record within
// that of the connection's start (conn->accepted, else now).
void ServeStream(const std::shared_ptr<Connection>& conn, bool abort_channel, int fd, const unsigned char* data,
                 size_t size, ConnectionBuffers& buffers);

}  // namespace gpbus::vxi11
