// The request channel to gpbus-portd against the socket: both ways carry
// the same requests, the channel's common path makes no system call and
// the socket's only the request's own send and receive; the socket
// carries everything where the channel cannot be had; a driver killed,
// stopped or timed out while a request waits on the channel; and the
// driver's side of the offer, spoken by hand.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/driver_protocol.h"
#include "chip7210/registers.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "port/port_protocol.h"
#include "port/portdev_wire.h"
#include "portd/control.h"
#include "portd/portd_client.h"
#include "support/child_process.h"
#include "support/meter_query.h"
#include "support/own_portd.h"

namespace gpbus::test {
namespace {

using platform::SystemCalls;

constexpr int kMeter = 5;
constexpr int kBlockDevice = 7;
constexpr u32 kBlock = 4096;
constexpr char kMeterAnswer[] = "+1.234500E+00";
// A plain board and a FIFO board: register accesses, the single-byte read,
// and the block requests with their payloads.
constexpr char kBench[] =
    "board 0 plain port=0x2B8\n"
    "board 1 fifo port=0x300\n"
    "instrument meter 5 board=0\n"
    "instrument meter 5 board=1\n"
    "instrument block 7 board=1 size=4096\n";

// ---- what the library asked the system for -----------------------------------

struct Calls {
  std::atomic<int> send{0};
  std::atomic<int> recv{0};
  std::atomic<int> poll{0};
  std::atomic<int> setsockopt{0};
  std::atomic<int> futex_waits{0};
  void Clear() {
    send = recv = poll = setsockopt = futex_waits = 0;
  }
};
Calls g_calls;

ssize_t CountedSend(int fd, const void* data, std::size_t size, int flags) {
  ++g_calls.send;
  return platform::kSystemCalls.send(fd, data, size, flags);
}
ssize_t CountedRecv(int fd, void* data, std::size_t size, int flags) {
  ++g_calls.recv;
  return platform::kSystemCalls.recv(fd, data, size, flags);
}
int CountedPoll(pollfd* fds, nfds_t n, int ms) {
  ++g_calls.poll;
  return platform::kSystemCalls.poll(fds, n, ms);
}
int CountedSetsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  ++g_calls.setsockopt;
  return platform::kSystemCalls.setsockopt(fd, level, name, value, size);
}

// A request waiting on the channel: the test is told, or the wait is
// made to time out at once.
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
bool g_time_out_waits = false;

bool IsWait(int op) { return (op & FUTEX_CMD_MASK) == FUTEX_WAIT; }

long WatchedFutex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  if (IsWait(op)) {
    {
      const std::lock_guard<std::mutex> guard(g_wait_mutex);
      ++g_calls.futex_waits;
    }
    g_wait_cv.notify_all();
    if (g_time_out_waits) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return platform::kSystemCalls.futex(word, op, value, timeout);
}

void CountCalls() {
  g_calls.Clear();
  platform::SetSystemCall(&SystemCalls::send, CountedSend);
  platform::SetSystemCall(&SystemCalls::recv, CountedRecv);
  platform::SetSystemCall(&SystemCalls::poll, CountedPoll);
  platform::SetSystemCall(&SystemCalls::setsockopt, CountedSetsockopt);
  platform::SetSystemCall(&SystemCalls::futex, WatchedFutex);
}

// ---- the library's calls ---------------------------------------------------------

std::string Query(int board) {
  ieee488_boardselect(board);
  return QueryMeter(kMeter);
}

// A block from the block device on the FIFO board: its bytes, and how the
// receive ended.
std::string BlockRead(u32* status) {
  ieee488_boardselect(1);
  *status = 0xDEAD;
  if (ieee488_send(kBlockDevice, "DATA?", 5, status) != 0) return "send";
  const std::string talk = "UNL MLA TALK " + std::to_string(kBlockDevice);
  ieee488_transmit(talk.c_str(), static_cast<u32>(talk.size()), status);
  std::string block(kBlock, '\0');
  u32 count = 0;
  ieee488_rarray(reinterpret_cast<u8*>(block.data()), kBlock, &count, status);
  block.resize(count);
  return block;
}

// The work both ways must do alike. How many requests a wait makes
// depends on how far the bench (on the daemon's real clock) has got at
// each look, so what is compared is the bus, the answers and the bytes,
// and the register calls' requests, one each.
struct Work {
  std::string answers;
  std::string block;
  u32 block_status = 0;
  std::string trace;
  unsigned register_requests = 0;  // of kRegisterCalls register calls
  unsigned requests = 0;           // of all of it
};
constexpr unsigned kRegisterCalls = 6;

Work DoWork(const std::string& socket) {
  Work w;
  unsigned before = 0;
  EXPECT_TRUE(sim::ClearSimTrace(socket));
  EXPECT_TRUE(sim::ReadSimRequestCount(socket, &before));
  w.answers = Query(0) + "|" + Query(1);
  u8 poll = 0;
  u32 status = 0;
  ieee488_boardselect(0);
  ieee488_spoll(kMeter, &poll, &status);
  w.answers += "|spoll " + std::to_string(poll) + " " + std::to_string(status);
  unsigned at_registers = 0;
  EXPECT_TRUE(sim::ReadSimRequestCount(socket, &at_registers));
  for (unsigned i = 0; i < kRegisterCalls / 2; ++i) {
    ieee488_outp(6, static_cast<u8>(0x10 + i));  // address 0
    w.answers += " " + std::to_string(ieee488_inp(6));
  }
  unsigned after = 0;
  EXPECT_TRUE(sim::ReadSimRequestCount(socket, &after));
  w.register_requests = after - at_registers;
  w.block = BlockRead(&w.block_status);
  EXPECT_TRUE(sim::ReadSimRequestCount(socket, &after));
  w.requests = after - before;
  EXPECT_TRUE(sim::ReadSimText(socket, sim::kSimReadTrace, &w.trace));
  return w;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.read_cost_us = 10;
    platform::InstallVirtualClock(&clock);
  }
  void TearDown() override {
    ResetLibraryState();
    platform::ResetSystemCalls();
    platform::InstallVirtualClock(nullptr);
    g_time_out_waits = false;
    setenv("GPBUS_PORTDEV_CHANNEL", "1", 1);
    if (portd.daemon.pid > 0) {
      kill(portd.daemon.pid, SIGCONT);
      portd.Stop();
    }
  }
  void Start(bool channel) {
    setenv("GPBUS_PORTDEV_CHANNEL", channel ? "1" : "0", 1);
    std::string error;
    ASSERT_TRUE(portd.Start("gpbus-channel", kBench, &error)) << error;
  }

  OwnPortd portd;
  platform::VirtualClock clock;
};

// Each request of a register access, a byte read or a block is one request
// either way: the bench serves as many, and its cables see the same.
TEST_F(ChannelTest, BothWaysCarryTheSameRequestsAndTheSocketOnlyEachOnesSendAndReceive) {
  Work work[2];
  for (const bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel" : "socket");
    Start(channel);
    ASSERT_EQ(Query(0), kMeterAnswer);  // the library open, the boards brought up
    ASSERT_EQ(Query(1), kMeterAnswer);
    CountCalls();
    Work& w = work[channel ? 0 : 1];
    w = DoWork(portd.socket);
    EXPECT_EQ(w.block.size(), kBlock) << "status " << w.block_status;
    EXPECT_EQ(w.register_requests, kRegisterCalls);
    EXPECT_GT(w.requests, 200u);
    EXPECT_EQ(g_calls.poll, 0) << "no look before an answer";
    EXPECT_EQ(g_calls.setsockopt, 0) << "the bound has not changed";
    if (channel) {
      EXPECT_EQ(g_calls.send, 0);
      EXPECT_EQ(g_calls.recv, 0);
    } else {
      EXPECT_EQ(g_calls.send, static_cast<int>(w.requests));
      EXPECT_EQ(g_calls.recv, static_cast<int>(w.requests));
      // A new time-out is a new receive bound, set once (the receive
      // time-out is half the bound below 100 ms, 50 ms above).
      ieee488_boardselect(0);
      ieee488_settimeout(60);
      g_calls.Clear();
      EXPECT_EQ(Query(0), kMeterAnswer);
      EXPECT_EQ(g_calls.setsockopt, 1);
      g_calls.Clear();
      EXPECT_EQ(Query(0), kMeterAnswer);
      EXPECT_EQ(g_calls.setsockopt, 0);
    }
    ResetLibraryState();
    platform::ResetSystemCalls();
    portd.Stop();
  }
  EXPECT_EQ(work[0].answers, work[1].answers);
  EXPECT_EQ(work[0].block, work[1].block);
  EXPECT_EQ(work[0].block_status, work[1].block_status);
  EXPECT_EQ(work[0].trace, work[1].trace);
}

// ---- where the channel cannot be had -------------------------------------------

int FailingMemfd(const char*, unsigned int) {
  errno = EMFILE;
  return -1;
}
void* FailingAreaMap(void* at, std::size_t size, int protection, int flags, int fd, off_t offset) {
  if (size == sizeof(portdev::ChannelArea)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return platform::kSystemCalls.mmap(at, size, protection, flags, fd, offset);
}
int FailingSeal(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const long arg = va_arg(args, long);
  va_end(args);
  if (command == F_ADD_SEALS) {
    errno = EPERM;
    return -1;
  }
  return platform::kSystemCalls.fcntl(fd, command, arg);
}
ssize_t FailingOffer(int, const msghdr*, int) {
  errno = ENOBUFS;
  return -1;
}
// The offer goes without its descriptor: the driver refuses it, as a
// driver that does not know the channel refuses its unknown code.
ssize_t OfferWithoutArea(int fd, const msghdr* message, int flags) {
  msghdr bare = *message;
  bare.msg_control = nullptr;
  bare.msg_controllen = 0;
  return platform::kSystemCalls.sendmsg(fd, &bare, flags);
}

struct NoChannel {
  const char* what;
  void (*inject)();
};
const NoChannel kNoChannel[] = {
    {"no memfd", [] { platform::SetSystemCall(&SystemCalls::memfd_create, FailingMemfd); }},
    {"a map that fails", [] { platform::SetSystemCall(&SystemCalls::mmap, FailingAreaMap); }},
    {"no seal", [] { platform::SetSystemCall(&SystemCalls::fcntl, FailingSeal); }},
    {"an offer that cannot be sent", [] { platform::SetSystemCall(&SystemCalls::sendmsg, FailingOffer); }},
    {"a driver that refuses it", [] { platform::SetSystemCall(&SystemCalls::sendmsg, OfferWithoutArea); }},
};

TEST_F(ChannelTest, WhereTheChannelCannotBeHadTheSocketCarriesEveryRequest) {
  Start(true);
  for (const NoChannel& c : kNoChannel) {
    SCOPED_TRACE(c.what);
    ResetLibraryState();
    c.inject();
    CountCalls();
    const Work w = DoWork(portd.socket);
    const std::string answered = std::string(kMeterAnswer) + "|" + kMeterAnswer;
    EXPECT_EQ(w.answers.substr(0, answered.size()), answered);
    EXPECT_EQ(w.block.size(), kBlock);
    EXPECT_GE(g_calls.send, static_cast<int>(w.requests)) << "every request on the socket";
    EXPECT_EQ(g_calls.futex_waits, 0);
    platform::ResetSystemCalls();
  }
}

// The connection an offer went out on.
int g_offered_on = -1;
ssize_t NotedOffer(int fd, const msghdr* message, int flags) {
  g_offered_on = fd;
  return platform::kSystemCalls.sendmsg(fd, message, flags);
}

// A connection, each way: its first request is served while the offer's
// answer waits to be read, and a request fails once the driver has stopped.
TEST_F(ChannelTest, AConnectionServesWhileOfferedAndFailsOnceItsDriverStopsEitherWay) {
  for (const bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel" : "socket");
    Start(channel);
    g_offered_on = -1;
    platform::SetSystemCall(&SystemCalls::sendmsg, NotedOffer);
    const platform::DeviceHandle device = platform::DeviceOpen(kPortDeviceName);
    ASSERT_NE(device, platform::kInvalidDevice);
    EXPECT_EQ(g_offered_on >= 0, channel);
    if (g_offered_on >= 0) {
      pollfd answered{g_offered_on, POLLIN, 0};
      ASSERT_EQ(poll(&answered, 1, -1), 1) << "the driver's answer to the offer, not read yet";
    }
    const PortRecord record{0, 4, 0};
    u8 value = 0;
    u32 returned = 0;
    EXPECT_EQ(platform::DeviceRequest(device, kCodePortIn8, &record, sizeof record, &value, 1, &returned, 1000),
              platform::DeviceResult::kDone);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(sim::StopDaemon(&portd.daemon), 0);
    EXPECT_EQ(platform::DeviceRequest(device, kCodePortIn8, &record, sizeof record, &value, 1, &returned, 1000),
              platform::DeviceResult::kFailed);
    platform::DeviceClose(device);
  }
}

// ---- a driver that fails while a request waits on the channel ------------------

class ChannelFaultTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    Start(true);
    ASSERT_EQ(Query(0), kMeterAnswer);
    ASSERT_EQ(Query(1), kMeterAnswer);  // both boards' links on the channel
  }
  void StopDaemonThreads() {
    kill(portd.daemon.pid, SIGSTOP);
    int stopped = 0;
    ASSERT_EQ(waitpid(portd.daemon.pid, &stopped, WUNTRACED), portd.daemon.pid);
    ASSERT_TRUE(WIFSTOPPED(stopped));
  }
  void KillDaemon() {
    kill(portd.daemon.pid, SIGKILL);
    waitpid(portd.daemon.pid, nullptr, 0);
    portd.daemon.pid = -1;
  }
};

// A long time-out, so that a request that were not woken by the driver's
// end would show; the real time measured is the fault's alone.
constexpr u32 kLongTimeoutMs = 30000;

TEST_F(ChannelFaultTest, AKilledDriverWakesTheRequestWaitingOnItAndLaterCallsFailWithoutWaiting) {
  ieee488_boardselect(0);
  ieee488_settimeout(kLongTimeoutMs);
  StopDaemonThreads();
  CountCalls();
  u32 status = 0;
  std::chrono::steady_clock::time_point returned{};
  std::thread call([&] {
    ieee488_boardselect(0);
    ieee488_send(kMeter, "MEAS?", 5, &status);
    returned = std::chrono::steady_clock::now();
  });
  bool waiting = false;
  {
    std::unique_lock<std::mutex> lock(g_wait_mutex);
    waiting = g_wait_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_calls.futex_waits > 0; });
  }
  EXPECT_TRUE(waiting) << "the request never waited on the channel";
  const auto killed = std::chrono::steady_clock::now();
  KillDaemon();
  call.join();
  EXPECT_EQ(status, 8u);
  const double ms = std::chrono::duration<double, std::milli>(returned - killed).count();
  EXPECT_LT(ms, kLongTimeoutMs / 2.0) << "the driver's end woke the request";

  // Board 1's link is on the channel still: its next call finds the
  // driver's thread gone before its request goes out.
  g_calls.Clear();
  EXPECT_EQ(Query(1), "send 8");
  EXPECT_EQ(g_calls.futex_waits, 0);
  EXPECT_EQ(g_calls.send, 0);
  // Board 0's link was closed by the request that failed: no driver to connect to.
  EXPECT_EQ(Query(0), "send 8");
  EXPECT_EQ(g_calls.futex_waits, 0);
  std::printf("faults: gpbus-portd killed while a request waits on the channel: the request woke %.1f ms "
              "after the kill (time-out %u ms)\n",
              ms, kLongTimeoutMs);
}

TEST_F(ChannelFaultTest, AnAnswerWaitThatTimesOutFailsItsCallAndTheNextCallIsServed) {
  ieee488_boardselect(0);
  ieee488_settimeout(kLongTimeoutMs);
  StopDaemonThreads();
  CountCalls();
  g_time_out_waits = true;
  u32 status = 0;
  EXPECT_EQ(ieee488_send(kMeter, "MEAS?", 5, &status), 8u);
  EXPECT_EQ(g_calls.futex_waits, 1) << "one request, one wait that timed out; nothing more went out";
  g_time_out_waits = false;
  kill(portd.daemon.pid, SIGCONT);
  EXPECT_EQ(Query(0), kMeterAnswer) << "connected again, on a channel of its own";
  EXPECT_EQ(Query(1), kMeterAnswer) << "the other board's link never failed";
}

TEST_F(ChannelFaultTest, ADriverStoppedWithSigtermEndsItsChannelsAndTheNextCallFailsWithoutWaiting) {
  EXPECT_EQ(sim::StopDaemon(&portd.daemon), 0) << "a clean stop with channels open";
  CountCalls();
  EXPECT_EQ(Query(0), "send 8");
  EXPECT_EQ(Query(1), "send 8");
  EXPECT_EQ(g_calls.futex_waits, 0);
  EXPECT_EQ(g_calls.send, 0);
}

// ---- the driver's side of the offer ---------------------------------------------

// A connection of the test's own, offering areas by hand.
struct Offerer {
  explicit Offerer(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Offerer() {
    if (fd >= 0) close(fd);
  }
  // The driver's answer to an offer of area (-1: none goes with it): 1
  // taken, 0 refused, -1 no answer.
  int Offer(int area) {
    const portdev::ChannelOffer offer(area);
    if (sendmsg(fd, &offer.message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(portdev::RequestHeader))) {
      return -1;
    }
    portdev::ReplyHeader reply{};
    if (recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) return -1;
    return reply.ok != 0 ? 1 : 0;
  }
  // Board 0's address status register, read on the socket; -1 when no answer came.
  int ReadStatusOnSocket() {
    const sim::driver::PortRecord record{0, sim::chip::kAdsr, 0};
    unsigned char message[sizeof(portdev::RequestHeader) + sizeof record];
    const portdev::RequestHeader header{sim::driver::kPortIn8, sizeof record, 1};
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + sizeof header, &record, sizeof record);
    if (send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) return -1;
    unsigned char answer[sizeof(portdev::ReplyHeader) + 1];
    if (recv(fd, answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof answer)) return -1;
    return answer[sizeof(portdev::ReplyHeader)];
  }
  int fd = -1;
};

// A memfd of size bytes, marked as the library marks an area, sealed or not.
int MakeArea(std::size_t size, bool sealed, bool marked) {
  const int memfd = memfd_create("gpbus-test-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(size)) != 0) return -1;
  if (marked) {
    const std::uint32_t mark[2] = {portdev::kChannelMagic, static_cast<std::uint32_t>(sizeof(portdev::ChannelArea))};
    if (pwrite(memfd, mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) return -1;
  }
  if (sealed && fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return -1;
  return memfd;
}

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

// Waits on area's server word until its value differs from seen.
void AwaitServerChange(portdev::ChannelArea& area, std::uint32_t seen) {
  while (Word(area.server).load() == seen) syscall(SYS_futex, &area.server, FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

TEST(PortdChannelOffer, TheDriverTakesASealedMarkedAreaOfItsSizeOnceAConnectionAndEndsItWithTheConnection) {
  OwnPortd portd;
  std::string error;
  ASSERT_TRUE(portd.Start("gpbus-offer", "", &error)) << error;
  constexpr std::size_t kSize = sizeof(portdev::ChannelArea);
  struct Refused {
    const char* what;
    std::size_t size;
    bool sealed;
    bool marked;
  };
  // A client that could shrink the area could fault the driver's thread.
  const Refused refused[] = {
      {"not sealed", kSize, false, true},
      {"another size", kSize + 4096, true, true},
      {"not marked", kSize, true, false},
  };
  {
    Offerer o(portd.socket);
    ASSERT_GE(o.fd, 0);
    EXPECT_EQ(o.Offer(-1), 0) << "no area";
    for (const Refused& r : refused) {
      const int area = MakeArea(r.size, r.sealed, r.marked);
      ASSERT_GE(area, 0);
      EXPECT_EQ(o.Offer(area), 0) << r.what;
      close(area);
    }
    EXPECT_GE(o.ReadStatusOnSocket(), 0) << "the connection still serves on the socket";
  }

  Offerer o(portd.socket);
  const int memfd = MakeArea(kSize, true, true);
  ASSERT_GE(memfd, 0);
  void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto& area = *static_cast<portdev::ChannelArea*>(map);
  const int on_socket = o.ReadStatusOnSocket();
  ASSERT_GE(on_socket, 0);
  ASSERT_EQ(o.Offer(memfd), 1);
  const std::uint32_t server = Word(area.server).load();
  EXPECT_NE(server, 0u) << "the serving thread's id, there before the answer";
  EXPECT_EQ(server & (portdev::kServerGone | portdev::kServerWaiters), 0u);
  const int again = MakeArea(kSize, true, true);
  EXPECT_EQ(o.Offer(again), 0) << "one channel a connection";
  close(again);

  // A register read through the area, as the library makes it.
  const sim::driver::PortRecord record{0, sim::chip::kAdsr, 0};
  const portdev::RequestHeader header{sim::driver::kPortIn8, sizeof record, 1};
  std::memcpy(&area.request_header, &header, sizeof header);
  std::memcpy(area.request_data, &record, sizeof record);
  Word(area.request).fetch_add(portdev::kRequestStep);
  syscall(SYS_futex, &area.request, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  while (Word(area.answer).load() != portdev::kRequestStep) std::this_thread::yield();
  EXPECT_EQ(area.reply_header.ok, 1u);
  EXPECT_EQ(area.reply_header.returned, 1u);
  EXPECT_EQ(area.reply_data[0], on_socket) << "the same register as read on the socket";

  // The connection's end ends its channel: the server word says so.
  close(o.fd);
  o.fd = -1;
  AwaitServerChange(area, server);
  EXPECT_EQ(Word(area.server).load() & portdev::kServerGone, portdev::kServerGone);
  munmap(map, kSize);
  close(memfd);
  EXPECT_EQ(sim::StopDaemon(&portd.daemon), 0);
}

}  // namespace
}  // namespace gpbus::test
