// Fuzzes the gateway's RPC decoding: the input is the byte stream of one
// client connection (record marks, call headers, arguments), served by
// gpbus-vxi11d's own stream code, procedures and board workers on an
// in-process simulated bench with virtual time. A record of any shape must
// neither crash nor reach the library with a size past its bound; the
// bus operations it reaches are the real ones.
//
// Input: byte 0 bit 0 chooses the channel (core or abort); bit 1 sends the
// stream through a socket that stays open after its last byte (unless that
// byte ends a record of a connection that completed one, as a client that
// closes would), so that a record never completed ends by the gateway's
// own deadline on its real clock (record_time_ms, short here); without it
// the stream is read from memory and ends with the input. The rest is the
// stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "gateway.h"
#include "gpbuslib.h"
#include "rpc_server.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

constexpr std::uint8_t kAbortChannel = 0x01;
constexpr std::uint8_t kThroughSocket = 0x02;

vxi11::ConnectionBuffers* Setup() {
  static vxi11::ConnectionBuffers* buffers = [] {
    new test::InProcessBench(sim::DefaultBench(), 20);
    // Waits the gateway measures itself are on the real clock: kept short.
    vxi11::g_settings.max_io_timeout_ms = 20;
    vxi11::g_settings.max_lock_timeout_ms = 2;
    vxi11::g_settings.record_time_ms = 2;
    vxi11::g_settings.interrupt_channels = false;  // no connections out of the fuzzer
    vxi11::g_settings.sequential_link_ids = true;  // an input's calls name the links it made
    vxi11::StartWorkers();
    return new vxi11::ConnectionBuffers(true);
  }();
  return buffers;
}

// Serves the stream from the gateway's end of a socket pair: one thread
// writes it into the client's end (and closes that for writing when a
// client that is done would), another takes the replies.
void ServeThroughSocket(const std::shared_ptr<vxi11::Connection>& conn, bool abort_channel, const std::uint8_t* data,
                        std::size_t size, vxi11::ConnectionBuffers& buffers) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  vxi11::RecordScan scan;
  vxi11::ScanRecords(scan, data, size, vxi11::Clock::now());
  const bool closes = !scan.in_record && scan.records > 0;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = send(ends[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    if (closes) shutdown(ends[1], SHUT_WR);
  });
  std::thread replies([&] {
    char sink[4096];
    while (recv(ends[1], sink, sizeof sink, 0) > 0) {
    }
  });
  vxi11::ServeStream(conn, abort_channel, ends[0], nullptr, 0, buffers);
  shutdown(ends[0], SHUT_RDWR);
  writer.join();
  replies.join();
  close(ends[0]);
  close(ends[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vxi11::ConnectionBuffers* buffers = Setup();
  if (size < 1) return 0;
  auto conn = std::make_shared<vxi11::Connection>();
  conn->peer.s_addr = htonl(INADDR_LOOPBACK);
  const bool abort_channel = (data[0] & kAbortChannel) != 0;
  if (data[0] & kThroughSocket) {
    ServeThroughSocket(conn, abort_channel, data + 1, size - 1, *buffers);
  } else {
    vxi11::ServeStream(conn, abort_channel, -1, data + 1, size - 1, *buffers);
  }
  vxi11::DropConnection(conn.get());
  vxi11::RestartLinkIds();
  return 0;
}
