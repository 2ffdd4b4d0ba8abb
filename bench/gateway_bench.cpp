// The LAN gateway's cost, each figure a ratio of one run with its goal
// beside it: one *IDN? query to the meter through gpbus-vxi11d over
// loopback (a VXI-11 client of libtirpc: device_write, then device_read)
// against the same query made here through the library (send, then
// enter), with the port-driver requests of each; a 100 kB block read as
// pyvisa-py reads it with a termination character (20 KiB reads with the
// termination flag, one ending at each LF in the block) against the same
// block read without it; and a 1 MiB block each way through the gateway
// against the same block here (addressing, then the block transmit or
// receive), on the FIFO and the extended board. Both sides run on one
// gpbus-portd; the local and the gateway's runs alternate, A B B A, so
// that a machine whose load changes meanwhile weighs on both alike.
//
// The benchmark, gpbus-portd and the gateway all run on one processor: a
// request through gpbus-portd takes about three times as long when the
// scheduler puts the requesting thread and gpbus-portd's on two
// processors (a wake-up across them each way) as on one, and left to
// itself it picks either for a whole transfer, so that one local and one
// gateway transfer compared the two placements, not the two paths (the
// same 1 MiB to the FIFO board took 0.67 or 2.1 s locally, run after run).
//
//   gateway_bench PORTD_PROGRAM GATEWAY_PROGRAM BENCH_FILE [--block BYTES] [--only query|lf|blocks]
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "portd/portd_client.h"
#include "vxi11.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeter = 5;
constexpr int kBlockDevice = 7;
constexpr int kQueries = 100;
constexpr int kRounds = 3;  // of A B B A
constexpr unsigned kIoTimeoutMs = 600000;
constexpr unsigned kTermBlock = 100000;
constexpr unsigned kPyvisaChunk = 20 * 1024;  // PyVISA's chunk_size
const char kIdn[] = "*IDN?";
// The simulated port driver's count of the requests it served (sim/portd/control.h).
constexpr uint32_t kSimReadRequestCount = 0x4750420C;
// VXI-11 flags and reasons.
constexpr long kFlagEnd = 0x08;
constexpr long kFlagTermChar = 0x80;
constexpr long kReasonEnd = 0x04;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
xdrproc_t Proc(F* routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "gateway_bench: %s\n", why.c_str());
  std::exit(1);
}

template <typename F>
double TimeOf(F f) {
  const auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start);
}

// The local and the gateway's times of f(local), f(remote), each the best
// of kRounds rounds of A B B A.
template <typename F>
void Alternating(F f, double* local, double* remote) {
  *local = *remote = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    *local = std::min(*local, f(true));
    *remote = std::min(*remote, f(false));
    *remote = std::min(*remote, f(false));
    *local = std::min(*local, f(true));
  }
}

// The port driver's count of requests served, asked on a connection of its own.
uint32_t RequestCount(const std::string& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", socket_path.c_str());
  uint32_t count = 0;
  const uint32_t request[3] = {kSimReadRequestCount, 0, sizeof count};
  unsigned char reply[8 + sizeof count];
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request) ||
      recv(fd, reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) {
    Fail("no request count from the port driver");
  }
  close(fd);
  std::memcpy(&count, reply + 8, sizeof count);
  return count;
}

// The gateway, started on the bench; its core channel's port.
struct Gateway {
  pid_t pid = -1;
  int port = 0;
};

Gateway StartGateway(const char* program) {
  int out[2];
  if (pipe(out) != 0) Fail("pipe");
  Gateway g;
  g.pid = fork();
  if (g.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(program, program, "--no-register", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* text = fdopen(out[0], "r");
  char line[512];
  while (std::fgets(line, sizeof line, text) != nullptr) {
    const char* at = std::strstr(line, "core channel port ");
    if (at != nullptr) {
      g.port = std::atoi(at + std::strlen("core channel port "));
      break;
    }
  }
  if (g.port == 0) Fail("the gateway did not start");
  return g;
}

// A VXI-11 client of the gateway at port.
struct Remote {
  CLIENT* client = nullptr;
  Device_Link link = 0;
};

Remote Connect(int port, const char* device) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  int sock = RPC_ANYSOCK;
  Remote r;
  r.client = clnttcp_create(&to, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 0, 0);
  if (r.client == nullptr) Fail("no connection to the gateway");
  Create_LinkParms parms{};
  parms.device = const_cast<char*>(device);
  Create_LinkResp resp{};
  timeval wait{30, 0};
  if (clnt_call(r.client, create_link, Proc(xdr_Create_LinkParms), reinterpret_cast<char*>(&parms),
                Proc(xdr_Create_LinkResp), reinterpret_cast<char*>(&resp), wait) != RPC_SUCCESS ||
      resp.error != 0) {
    Fail(std::string("create_link ") + device);
  }
  r.link = resp.lid;
  return r;
}

void RemoteWrite(Remote& r, const unsigned char* data, unsigned size) {
  unsigned done = 0;
  while (done < size) {
    const unsigned n = std::min(size - done, static_cast<unsigned>(GATEWAY_MAX_DATA));
    Device_WriteParms parms{};
    parms.lid = r.link;
    parms.io_timeout = kIoTimeoutMs;
    parms.flags = done + n == size ? kFlagEnd : 0;
    parms.data.data_len = n;
    parms.data.data_val = reinterpret_cast<char*>(const_cast<unsigned char*>(data + done));
    Device_WriteResp resp{};
    timeval wait{900, 0};
    if (clnt_call(r.client, device_write, Proc(xdr_Device_WriteParms), reinterpret_cast<char*>(&parms),
                  Proc(xdr_Device_WriteResp), reinterpret_cast<char*>(&resp), wait) != RPC_SUCCESS ||
        resp.error != 0 || resp.size != n) {
      Fail("device_write");
    }
    done += n;
  }
}

// One device_read of at most request bytes into out; its reason.
long RemoteReadOnce(Remote& r, unsigned char* out, unsigned request, long flags, unsigned* got) {
  Device_ReadParms parms{};
  parms.lid = r.link;
  parms.requestSize = request;
  parms.io_timeout = kIoTimeoutMs;
  parms.flags = flags;
  parms.termChar = '\n';
  Device_ReadResp resp{};
  resp.data.data_val = reinterpret_cast<char*>(out);  // decoded in place, within requestSize
  timeval wait{900, 0};
  if (clnt_call(r.client, device_read, Proc(xdr_Device_ReadParms), reinterpret_cast<char*>(&parms),
                Proc(xdr_Device_ReadResp), reinterpret_cast<char*>(&resp), wait) != RPC_SUCCESS ||
      resp.error != 0) {
    Fail("device_read");
  }
  *got = resp.data.data_len;
  return resp.reason;
}

// Reads until END into out; returns the count.
unsigned RemoteRead(Remote& r, unsigned char* out, unsigned capacity) {
  unsigned got = 0;
  for (;;) {
    unsigned n = 0;
    const long reason = RemoteReadOnce(r, out + got, capacity - got, 0, &n);
    got += n;
    if ((reason & kReasonEnd) || got == capacity) return got;
  }
}

uint32_t Transmit(const char* text) {
  uint32_t status = 0;
  return ieee488_transmit(text, static_cast<uint32_t>(std::strlen(text)), &status);
}

void LocalQuery() {
  uint32_t status = 0;
  char answer[128];
  uint32_t count = 0;
  ieee488_send(kMeter, kIdn, sizeof kIdn - 1, &status);
  if (ieee488_enter(answer, sizeof answer, &count, kMeter, &status) != 0 || count == 0) Fail("local query");
}

void RemoteQuery(Remote& r) {
  static const unsigned char query[] = "*IDN?\n";
  unsigned char answer[128];
  RemoteWrite(r, query, sizeof query - 1);
  if (RemoteRead(r, answer, sizeof answer) == 0) Fail("remote query");
}

void PrintRatio(const char* what, double ratio, const char* goal) {
  std::printf("%s: %.2f (goal %s)\n", what, ratio, goal);
  std::fflush(stdout);
}

void Query(int gateway_port, const std::string& socket_path) {
  ieee488_boardselect(0);
  ieee488_settimeout(kIoTimeoutMs);
  LocalQuery();
  Remote meter = Connect(gateway_port, "gpib0,5");
  RemoteQuery(meter);
  uint32_t before = RequestCount(socket_path);
  LocalQuery();
  const uint32_t local_requests = RequestCount(socket_path) - before - 1;
  before = RequestCount(socket_path);
  RemoteQuery(meter);
  const uint32_t remote_requests = RequestCount(socket_path) - before - 1;
  double local = 0;
  double remote = 0;
  Alternating(
      [&](bool here) {
        return TimeOf([&] {
                 for (int i = 0; i < kQueries; ++i) {
                   if (here) {
                     LocalQuery();
                   } else {
                     RemoteQuery(meter);
                   }
                 }
               }) /
               kQueries;
      },
      &local, &remote);
  clnt_destroy(meter.client);
  std::printf("*IDN? query (board 0, plain): local %.1f us in %u port-driver requests, through the gateway over"
              " loopback %.1f us in %u\n",
              local * 1e6, local_requests, remote * 1e6, remote_requests);
  PrintRatio("gateway *IDN? query / local", remote / local, "<= 1.15");
}

// A 100 kB block read through the gateway as pyvisa-py reads it with the
// termination character LF (reads of 20 KiB with the flag; each ends at
// the next LF of the block, and more are read until the whole block and
// its LF are in), against reads without the flag up to END.
void TerminatedBlocks(int board, int gateway_port) {
  char device[32];
  std::snprintf(device, sizeof device, "gpib%d,%d", board, kBlockDevice);
  Remote r = Connect(gateway_port, device);
  char ask[64];
  std::snprintf(ask, sizeof ask, "DATA:SIZE %u;DATA?\n", kTermBlock);
  const unsigned whole = kTermBlock + 9;  // #6100000, the bytes, LF
  std::vector<unsigned char> in(whole + 64);
  unsigned reads = 0;  // of the last read with the character
  const auto read = [&](bool terminated) {
    RemoteWrite(r, reinterpret_cast<const unsigned char*>(ask), static_cast<unsigned>(std::strlen(ask)));
    return TimeOf([&] {
      unsigned got = 0;
      if (terminated) reads = 0;
      if (!terminated) {
        got = RemoteRead(r, in.data(), static_cast<unsigned>(in.size()));
      } else {
        while (got < whole) {
          unsigned n = 0;
          RemoteReadOnce(r, in.data() + got, std::min(kPyvisaChunk, whole - got), kFlagTermChar, &n);
          got += n;
          ++reads;
        }
      }
      if (got != whole) Fail("terminated block short");
    });
  };
  double without = 0;
  double with = 0;
  // Here "local" is the read without the character.
  Alternating([&](bool plain) { return read(!plain); }, &without, &with);
  clnt_destroy(r.client);
  const char* kind = board == 0 ? "plain" : "FIFO";
  std::printf("100 kB block through the gateway on board %d (%s): %.0f bytes/s read to END, %.0f bytes/s in %u reads"
              " ended by LF\n",
              board, kind, whole / without, whole / with, reads);
  char what[128];
  std::snprintf(what, sizeof what, "gateway 100 kB block with read_termination LF / without, board %d (%s), time",
                board, kind);
  PrintRatio(what, with / without, "<= 1.0, as fast as without");
}

// The block device's "DATA #7<size><bytes>" message.
std::vector<unsigned char> BlockMessage(unsigned size) {
  char head[32];
  std::snprintf(head, sizeof head, "DATA #%u%u", static_cast<unsigned>(std::to_string(size).size()), size);
  std::vector<unsigned char> m(head, head + std::strlen(head));
  for (unsigned i = 0; i < size; ++i) m.push_back(static_cast<unsigned char>(i * 13));
  m.push_back('\n');
  return m;
}

void LocalWrite(const std::vector<unsigned char>& m) {
  uint32_t status = 0;
  char text[64];
  std::snprintf(text, sizeof text, "UNL LISTEN %d MTA", kBlockDevice);
  if (Transmit(text) != 0 || ieee488_tarray(m.data(), static_cast<uint32_t>(m.size()), 1, &status) != 0) {
    Fail("local block write");
  }
}

unsigned LocalRead(unsigned char* out, unsigned capacity) {
  char text[64];
  std::snprintf(text, sizeof text, "UNL TALK %d MLA", kBlockDevice);
  if (Transmit(text) != 0) Fail("local addressing");
  const int b = ieee488_feature(GPBUS_FEATURE_BOARD);
  const uint16_t tcse = IEEE488_RARRTCSE[b];
  // As the gateway reads: the engines of the FIFO board and of the
  // extension (in extended mode) take control as the block ends.
  const bool engine = ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) != 0 || ieee488_feature(GPBUS_FEATURE_EXTENDED_MODE) != 0;
  IEEE488_RARRTCSE[b] = engine ? 1 : 0;
  uint32_t status = 0;
  uint32_t count = 0;
  const uint32_t result = ieee488_rarray(out, capacity, &count, &status);
  IEEE488_RARRTCSE[b] = tcse;
  Transmit("UNT UNL");
  if ((result & ~GPBUS_STATUS_END) != 0) Fail("local block read");
  return count;
}

void Blocks(int board, int gateway_port, unsigned size) {
  ieee488_boardselect(board);
  if (ieee488_feature(GPBUS_FEATURE_BOARD) != board) return;
  ieee488_settimeout(kIoTimeoutMs);
  Transmit("UNL");  // the board brought up, so that it tells its kind
  const bool extended = ieee488_feature(GPBUS_FEATURE_EXTENSION) != 0;
  const char* kind = extended ? "extended" : ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) ? "FIFO" : "plain";
  const std::vector<unsigned char> message = BlockMessage(size);
  std::vector<unsigned char> in(size + 64);
  char device[32];
  std::snprintf(device, sizeof device, "gpib%d,%d", board, kBlockDevice);
  Remote remote = Connect(gateway_port, device);
  char ask[64];
  std::snprintf(ask, sizeof ask, "DATA:SIZE %u;DATA?", size);
  double local_out = 0;
  double remote_out = 0;
  Alternating(
      [&](bool here) {
        return TimeOf([&] {
          if (here) {
            LocalWrite(message);
          } else {
            RemoteWrite(remote, message.data(), static_cast<unsigned>(message.size()));
          }
        });
      },
      &local_out, &remote_out);
  double local_in = 0;
  double remote_in = 0;
  Alternating(
      [&](bool here) {
        uint32_t status = 0;
        unsigned got = 0;
        double t = 0;
        if (here) {
          ieee488_send(kBlockDevice, ask, static_cast<uint32_t>(std::strlen(ask)), &status);
          t = TimeOf([&] { got = LocalRead(in.data(), static_cast<unsigned>(in.size())); });
        } else {
          const std::string line = std::string(ask) + "\n";
          RemoteWrite(remote, reinterpret_cast<const unsigned char*>(line.data()), static_cast<unsigned>(line.size()));
          t = TimeOf([&] { got = RemoteRead(remote, in.data(), static_cast<unsigned>(in.size())); });
        }
        if (got < size) Fail("block short");
        return t;
      },
      &local_in, &remote_in);
  clnt_destroy(remote.client);
  const char* size_text = size == (1u << 20) ? "1 MiB" : nullptr;
  char sized[32];
  if (size_text == nullptr) {
    std::snprintf(sized, sizeof sized, "%u bytes", size);
    size_text = sized;
  }
  std::printf("%s to the block device on board %d (%s): local %.0f bytes/s, through the gateway %.0f bytes/s\n",
              size_text, board, kind, size / local_out, size / remote_out);
  std::printf("%s from the block device on board %d (%s): local %.0f bytes/s, through the gateway %.0f bytes/s\n",
              size_text, board, kind, size / local_in, size / remote_in);
  char what[128];
  std::snprintf(what, sizeof what, "gateway %s written, board %d (%s) / local, bytes/s", size_text, board, kind);
  PrintRatio(what, local_out / remote_out, ">= 0.9");
  std::snprintf(what, sizeof what, "gateway %s read, board %d (%s) / local, bytes/s", size_text, board, kind);
  PrintRatio(what, local_in / remote_in, ">= 0.9");
}

}  // namespace

// Runs this process, and the processes it starts, on the processor it runs on now.
int PinToOneProcessor() {
  const int cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) Fail("cannot keep to one processor");
  return cpu;
}

int main(int argc, char** argv) {
  const char* usage = "usage: gateway_bench PORTD_PROGRAM GATEWAY_PROGRAM BENCH_FILE [--block BYTES] [--only query|lf|blocks]";
  if (argc < 4) Fail(usage);
  unsigned block = 1u << 20;
  std::string only;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--block" && i + 1 < argc) {
      block = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      Fail(usage);
    }
  }
  std::printf("gateway figures: the benchmark, gpbus-portd and gpbus-vxi11d on processor %d\n", PinToOneProcessor());
  std::string socket;
  std::string error;
  gpbus::sim::Daemon daemon;
  if (!gpbus::sim::MakePrivateSocket(&socket, &error) ||
      !gpbus::sim::StartDaemon(argv[1], socket, argv[3], &daemon, &error)) {
    Fail(error);
  }
  setenv("GPBUS_PORTDEV", socket.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  const Gateway gateway = StartGateway(argv[2]);

  if (only.empty() || only == "query") Query(gateway.port, socket);
  if (only.empty() || only == "lf") {
    for (int board = 0; board < 2; ++board) TerminatedBlocks(board, gateway.port);
  }
  if (only.empty() || only == "blocks") {
    for (int board = 1; board < 4; ++board) Blocks(board, gateway.port, block);
  }

  kill(gateway.pid, SIGTERM);
  waitpid(gateway.pid, nullptr, 0);
  gpbus::sim::StopDaemon(&daemon);
  gpbus::sim::RemovePrivateSocket(socket);
  return 0;
}
