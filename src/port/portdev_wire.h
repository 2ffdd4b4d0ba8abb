// The port driver's device requests carried over a Unix-domain socket
// (SOCK_SEQPACKET): one message out, one message back per control request.
// Beside the driver's own protocol (port_protocol.h): shared by the POSIX
// side of the seam and the simulated driver daemon.
#pragma once

#include <cstdint>

namespace gpbus::portdev {

struct RequestHeader {
  std::uint32_t code;
  std::uint32_t in_size;   // bytes of input that follow the header
  std::uint32_t out_size;  // bytes of output the caller accepts
};

struct ReplyHeader {
  std::uint32_t ok;        // nonzero when the request succeeded
  std::uint32_t returned;  // bytes of output that follow the header
};

constexpr std::uint32_t kMaxPayload = 1024;

}  // namespace gpbus::portdev
