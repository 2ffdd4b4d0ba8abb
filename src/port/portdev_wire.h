// The port driver's device requests carried over a Unix-domain socket
// (SOCK_SEQPACKET): one message out, one message back per control request;
// or, once a connection has set one up, through a channel in memory shared
// by the two processes (ChannelArea below). Beside the driver's own
// protocol (port_protocol.h): shared by the POSIX side of the seam and the
// simulated driver daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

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

// ---- the request channel -----------------------------------------------------
// A connection's requests through shared memory instead of the socket: the
// same requests, one at a time, each under the same bound. The library
// makes the area (a sealed memfd of sizeof(ChannelArea)) and offers it with
// this request, the descriptor going with the message (SCM_RIGHTS); no
// input, no output. A driver that takes it answers ok once its serving
// thread waits on the area, and from then on serves the connection's
// requests there, the driver's identity still on the socket. A driver
// that refuses it (or an older one, which does not know the code) leaves
// the connection on the socket. A code beside kIdentityRequest, outside
// the port driver's codes.
constexpr std::uint32_t kChannelRequest = 0x47504304;
constexpr std::uint32_t kChannelMagic = 0x4C484347;  // "GCHL"

// Every word below is read and written as a 32-bit atomic (std::atomic_ref)
// and three are futex words, shared between processes: each sits on a
// cache line of its own side.
//
// A request: the library fills request_header and request_data, adds 2 to
// request (bit 0 is the driver's: set when the connection ended on its
// side, so that a driver thread asleep on the word is woken by its change),
// and wakes request when driver_asleep is set. The driver serves it, fills
// reply_header and reply_data, stores the request's count (request without
// bit 0) in answer, and wakes server when it holds kServerWaiters.
//
// server holds the id of the driver's serving thread, which keeps it on
// its robust futex list (set_robust_list): when that thread ends, however
// it ends (a killed driver too), the kernel sets kServerGone in it and
// wakes a waiter. The library, waiting for an answer, sets kServerWaiters
// and waits on server: the answer and the driver's end both wake it. The
// two bits are the kernel's own (FUTEX_WAITERS, FUTEX_OWNER_DIED).
constexpr std::uint32_t kServerWaiters = 0x80000000;
constexpr std::uint32_t kServerGone = 0x40000000;
constexpr std::uint32_t kRequestEnded = 1;
constexpr std::uint32_t kRequestStep = 2;

struct ChannelArea {
  std::uint32_t magic;  // kChannelMagic, by the library
  std::uint32_t size;   // sizeof(ChannelArea), by the library
  // Written by the library.
  alignas(64) std::uint32_t request;
  RequestHeader request_header;
  unsigned char request_data[kMaxPayload];
  // Written by the driver.
  alignas(64) std::uint32_t answer;
  std::uint32_t driver_asleep;  // nonzero while the driver's thread waits on request
  ReplyHeader reply_header;
  unsigned char reply_data[kMaxPayload];
  // Both sides (see above).
  alignas(64) std::uint32_t server;
};
static_assert(offsetof(ChannelArea, server) % 64 == 0);

#if !defined(_WIN32)
// The offer as a message for sendmsg: its header, and the area's
// descriptor with it (none when area is -1).
struct ChannelOffer {
  explicit ChannelOffer(int area) {
    message.msg_iov = &part_;
    message.msg_iovlen = 1;
    if (area < 0) return;
    message.msg_control = control_;
    message.msg_controllen = sizeof control_;
    cmsghdr* passed = CMSG_FIRSTHDR(&message);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof area);
    std::memcpy(CMSG_DATA(passed), &area, sizeof area);
  }
  ChannelOffer(const ChannelOffer&) = delete;
  ChannelOffer& operator=(const ChannelOffer&) = delete;

  msghdr message{};

 private:
  RequestHeader header_{kChannelRequest, 0, 0};
  iovec part_{&header_, sizeof header_};
  alignas(cmsghdr) unsigned char control_[CMSG_SPACE(sizeof(int))] = {};
};
#endif

}  // namespace gpbus::portdev
