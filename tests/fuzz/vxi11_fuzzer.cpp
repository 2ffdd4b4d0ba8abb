// Fuzzes the gateway's RPC decoding: the input is the byte stream of one
// client connection (record marks, call headers, arguments), served by
// gpbus-vxi11d's own stream code, procedures and board workers on an
// in-process simulated bench with virtual time. A record of any shape must
// neither crash nor reach the library with a size past its bound; the
// bus operations it reaches are the real ones.
//
// Input: byte 0 bit 0 chooses the channel (core or abort); the rest is
// the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gateway.h"
#include "gpbuslib.h"
#include "rpc_server.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

vxi11::ConnectionBuffers* Setup() {
  static vxi11::ConnectionBuffers* buffers = [] {
    new test::InProcessBench(sim::DefaultBench(), 20);
    // Waits the gateway measures itself are on the real clock: kept short.
    vxi11::g_settings.max_io_timeout_ms = 20;
    vxi11::g_settings.max_lock_timeout_ms = 2;
    vxi11::g_settings.interrupt_channels = false;  // no connections out of the fuzzer
    vxi11::g_settings.sequential_link_ids = true;  // an input's calls name the links it made
    vxi11::StartWorkers();
    return new vxi11::ConnectionBuffers(true);
  }();
  return buffers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vxi11::ConnectionBuffers* buffers = Setup();
  if (size < 1) return 0;
  auto conn = std::make_shared<vxi11::Connection>();
  conn->peer.s_addr = htonl(INADDR_LOOPBACK);
  vxi11::ServeStream(conn, (data[0] & 1) != 0, -1, data + 1, size - 1, *buffers);
  vxi11::DropConnection(conn.get());
  vxi11::RestartLinkIds();
  return 0;
}
