// The LAN gateway's cost: one *IDN? query to the meter through gpbus-vxi11d
// over loopback (a VXI-11 client of libtirpc: device_write, then
// device_read) against the same query made here through the library
// (send, then enter), and a 1 MiB block each way through the gateway
// against the same block here (addressing, then the block transmit or
// receive), on each board of the bench file. Both sides run on one
// gpbus-portd, one after the other, so the figures are one run's ratios.
//
//   gateway_bench PORTD_PROGRAM GATEWAY_PROGRAM BENCH_FILE
#include <arpa/inet.h>
#include <signal.h>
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
constexpr int kRounds = 5;
constexpr unsigned kBlockSize = 1048576;
constexpr unsigned kIoTimeoutMs = 20000;
const char kIdn[] = "*IDN?";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
xdrproc_t Proc(F* routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "gateway_bench: %s\n", why.c_str());
  std::exit(1);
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
    parms.flags = done + n == size ? 0x08 : 0;
    parms.data.data_len = n;
    parms.data.data_val = reinterpret_cast<char*>(const_cast<unsigned char*>(data + done));
    Device_WriteResp resp{};
    timeval wait{60, 0};
    if (clnt_call(r.client, device_write, Proc(xdr_Device_WriteParms), reinterpret_cast<char*>(&parms),
                  Proc(xdr_Device_WriteResp), reinterpret_cast<char*>(&resp), wait) != RPC_SUCCESS ||
        resp.error != 0 || resp.size != n) {
      Fail("device_write");
    }
    done += n;
  }
}

// Reads until END into out; returns the count.
unsigned RemoteRead(Remote& r, unsigned char* out, unsigned capacity) {
  unsigned got = 0;
  for (;;) {
    Device_ReadParms parms{};
    parms.lid = r.link;
    parms.requestSize = capacity - got;
    parms.io_timeout = kIoTimeoutMs;
    Device_ReadResp resp{};
    resp.data.data_val = reinterpret_cast<char*>(out + got);  // decoded in place, within requestSize
    timeval wait{60, 0};
    if (clnt_call(r.client, device_read, Proc(xdr_Device_ReadParms), reinterpret_cast<char*>(&parms),
                  Proc(xdr_Device_ReadResp), reinterpret_cast<char*>(&resp), wait) != RPC_SUCCESS ||
        resp.error != 0) {
      Fail("device_read");
    }
    got += resp.data.data_len;
    if ((resp.reason & 0x04) || got == capacity) return got;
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

// The best of kRounds runs of queries, per query.
template <typename F>
double QueryTime(F query) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kQueries; ++i) query();
    best = std::min(best, Seconds(Clock::now() - start) / kQueries);
  }
  return best;
}

// The block device's "DATA #7<size><bytes>" message and the buffer its DATA? answer fills.
std::vector<unsigned char> BlockMessage() {
  char head[32];
  std::snprintf(head, sizeof head, "DATA #7%07u", kBlockSize);
  std::vector<unsigned char> m(head, head + std::strlen(head));
  for (unsigned i = 0; i < kBlockSize; ++i) m.push_back(static_cast<unsigned char>(i * 13));
  m.push_back('\n');
  return m;
}

void LocalWrite(const std::vector<unsigned char>& m) {
  uint32_t status = 0;
  char text[64];
  std::snprintf(text, sizeof text, "UNL UNT LISTEN %d MTA", kBlockDevice);
  if (Transmit(text) != 0 || ieee488_tarray(m.data(), static_cast<uint32_t>(m.size()), 1, &status) != 0) {
    Fail("local block write");
  }
}

unsigned LocalRead(unsigned char* out, unsigned capacity) {
  char text[64];
  std::snprintf(text, sizeof text, "UNL UNT TALK %d MLA", kBlockDevice);
  if (Transmit(text) != 0) Fail("local addressing");
  const int b = ieee488_feature(GPBUS_FEATURE_BOARD);
  const uint16_t tcse = IEEE488_RARRTCSE[b];
  IEEE488_RARRTCSE[b] = 1;  // as the gateway reads
  uint32_t status = 0;
  uint32_t count = 0;
  const uint32_t result = ieee488_rarray(out, capacity, &count, &status);
  IEEE488_RARRTCSE[b] = tcse;
  Transmit("UNT UNL");
  if ((result & ~GPBUS_STATUS_END) != 0) Fail("local block read");
  return count;
}

void Blocks(int board, int gateway_port) {
  ieee488_boardselect(board);
  if (ieee488_feature(GPBUS_FEATURE_BOARD) != board) return;
  ieee488_settimeout(kIoTimeoutMs);
  Transmit("UNL");  // the board brought up, so that it tells its kind
  const char* kind = ieee488_feature(GPBUS_FEATURE_EXTENSION) ? "extended"
                     : ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) ? "FIFO"
                                                                 : "plain";
  const std::vector<unsigned char> message = BlockMessage();
  std::vector<unsigned char> in(kBlockSize + 64);
  char device[32];
  std::snprintf(device, sizeof device, "gpib%d,%d", board, kBlockDevice);
  Remote remote = Connect(gateway_port, device);
  static const unsigned char ask[] = "DATA:SIZE 1048576;DATA?\n";
  uint32_t status = 0;

  auto time = [](auto f) {
    const auto start = Clock::now();
    f();
    return Seconds(Clock::now() - start);
  };
  const double local_out = time([&] { LocalWrite(message); });
  const double remote_out = time([&] { RemoteWrite(remote, message.data(), static_cast<unsigned>(message.size())); });
  ieee488_send(kBlockDevice, "DATA:SIZE 1048576;DATA?", 23, &status);
  unsigned got = 0;
  const double local_in = time([&] { got = LocalRead(in.data(), static_cast<unsigned>(in.size())); });
  if (got < kBlockSize) Fail("local block short");
  RemoteWrite(remote, ask, sizeof ask - 1);
  const double remote_in = time([&] { got = RemoteRead(remote, in.data(), static_cast<unsigned>(in.size())); });
  if (got < kBlockSize) Fail("remote block short");
  clnt_destroy(remote.client);
  std::printf("1 MiB to the block device on board %d (%s): local %.0f bytes/s, through the gateway %.0f bytes/s"
              " (%.2f of local)\n",
              board, kind, kBlockSize / local_out, kBlockSize / remote_out, local_out / remote_out);
  std::printf("1 MiB from the block device on board %d (%s): local %.0f bytes/s, through the gateway %.0f bytes/s"
              " (%.2f of local)\n",
              board, kind, kBlockSize / local_in, kBlockSize / remote_in, local_in / remote_in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: gateway_bench PORTD_PROGRAM GATEWAY_PROGRAM BENCH_FILE");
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

  ieee488_boardselect(0);
  ieee488_settimeout(kIoTimeoutMs);
  LocalQuery();
  Remote meter = Connect(gateway.port, "gpib0,5");
  RemoteQuery(meter);
  const double local = QueryTime(LocalQuery);
  const double remote = QueryTime([&] { RemoteQuery(meter); });
  clnt_destroy(meter.client);
  std::printf("*IDN? query (board 0, plain): local %.1f us, through the gateway over loopback %.1f us"
              " (%.2f times local)\n",
              local * 1e6, remote * 1e6, remote / local);
  for (int board = 1; board < 4; ++board) Blocks(board, gateway.port);

  kill(gateway.pid, SIGTERM);
  waitpid(gateway.pid, nullptr, 0);
  gpbus::sim::StopDaemon(&daemon);
  gpbus::sim::RemovePrivateSocket(socket);
  return 0;
}
