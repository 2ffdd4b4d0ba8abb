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

// Who the driver is: asked once on each new connection. No input; the
// answer is a DriverIdentity. The number is drawn when the driver starts,
// so a driver started again at the same path is another driver, however
// its socket is named or touched. Its code lies outside the port driver's
// control codes (and the simulated bench's own requests); a driver that
// does not know it refuses it.
constexpr std::uint32_t kIdentityRequest = 0x47504300;

struct DriverIdentity {
  std::uint64_t instance;  // drawn at the driver's start
  std::uint32_t pid;       // the driver's process, for people reading reports
  std::uint32_t reserved;
};
static_assert(sizeof(DriverIdentity) == 16);

}  // namespace gpbus::portdev
