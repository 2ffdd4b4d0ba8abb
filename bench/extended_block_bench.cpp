// 64 KiB blocks through the extended board's engines (ieee488_tarray and
// ieee488_rarray on a board in extended mode), to a block instrument and
// back from it, on the in-process simulated bench and through gpbus-portd:
// port-driver requests per byte, bytes per second, and the library's time
// against the bare round trips of the requests it makes.
//
//   extended_block_bench PORTD_PROGRAM
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "port/port_driver.h"
#include "portd/portd_client.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

constexpr u32 kBlock = 64 * 1024;
constexpr u16 kDepths[] = {64, 100, 512, 1000, 1024};  // powers of two and not
constexpr int kInProcessRounds = 5;
constexpr int kSocketRounds = 2;

// ---- counting the requests and timing their round trips -------------------

u64 g_requests = 0;
double g_device_seconds = 0;  // inside the requests' round trips

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

test::InProcessBench* g_bench = nullptr;
bool CountingHandler(void*, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
  ++g_requests;
  const auto start = Clock::now();
  g_bench->clock().Advance(2);
  const bool ok = g_bench->bench().Request(code, in, in_size, out, out_size, returned);
  g_device_seconds += Seconds(start);
  return ok;
}

// On the request channel a request makes no system call to count or time
// it at: the bench counts them (sim::ReadSimRequestCount), and the time
// inside them is not known.
std::string g_channel_socket;  // while measuring on the channel

u64 Requests() {
  if (g_channel_socket.empty()) return g_requests;
  unsigned served = 0;
  sim::ReadSimRequestCount(g_channel_socket, &served);
  return served;
}

// Through the socket a request is one message out and its answer back.
Clock::time_point g_sent_at;
ssize_t CountingSend(int fd, const void* data, std::size_t size, int flags) {
  ++g_requests;
  g_sent_at = Clock::now();
  return platform::kSystemCalls.send(fd, data, size, flags);
}
ssize_t TimingRecv(int fd, void* data, std::size_t size, int flags) {
  const ssize_t got = platform::kSystemCalls.recv(fd, data, size, flags);
  g_device_seconds += Seconds(g_sent_at);
  return got;
}

// ---- the transfers ---------------------------------------------------------

void Run(const std::string& text) {
  u32 status = 0;
  ieee488_transmit(text.data(), static_cast<u32>(text.size()), &status);
}

struct Figures {
  double seconds = 1e30;  // the best round
  double device_seconds = 0;
  u64 requests = 0;
  u32 bytes = 0;
  u32 status = 0;
};

// Runs one round of transfer and keeps its figures when it is the best yet.
template <typename F>
void Round(Figures* f, F transfer) {
  const u64 requests = Requests();
  const double device = g_device_seconds;
  const auto start = Clock::now();
  u32 bytes = 0;
  const u32 status = transfer(&bytes);
  const double took = Seconds(start);
  if (took < f->seconds) {
    *f = Figures{took, g_device_seconds - device, Requests() - requests, bytes, status};
  }
}

// The block instrument at 7 takes "DATA #565536<bytes>" and its LF with EOI.
Figures Transmit(int rounds) {
  std::string message = "DATA #5" + std::to_string(kBlock);
  std::vector<u8> block(message.begin(), message.end());
  for (u32 i = 0; i < kBlock; ++i) block.push_back(static_cast<u8>(i * 7));
  block.push_back('\n');
  Figures f;
  for (int r = 0; r < rounds; ++r) {
    Run("UNL UNT MTA LISTEN 7");
    Round(&f, [&](u32* bytes) {
      u32 status = 0;
      ieee488_tarray(block.data(), static_cast<u32>(block.size()), 1, &status);
      *bytes = g_boards[0].block_total;
      return status;
    });
  }
  return f;
}

// The instrument answers DATA? with "#565536<bytes>" and LF with EOI.
Figures Receive(int rounds) {
  Run("UNL UNT MTA LISTEN 7 DATA 'DATA:SIZE " + std::to_string(kBlock) + "' END");
  std::vector<u8> buffer(kBlock + 16);
  Figures f;
  for (int r = 0; r < rounds; ++r) {
    Run("UNL UNT MTA LISTEN 7 DATA 'DATA?' END UNL UNT MLA TALK 7");
    Round(&f, [&](u32* bytes) {
      u32 status = 0;
      ieee488_rarray(buffer.data(), static_cast<u32>(buffer.size()), bytes, &status);
      return status;
    });
  }
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("    %-8s %6u bytes, status %02X: %.3f requests/byte, %8.0f bytes/s", what, f.bytes,
              static_cast<unsigned>(f.status), static_cast<double>(f.requests) / f.bytes, f.bytes / f.seconds);
  if (f.device_seconds > 0) {
    std::printf(", round trip %6.2f us, library's time / round trips %.3f",
                f.device_seconds * 1e6 / static_cast<double>(f.requests), f.seconds / f.device_seconds);
  }
  std::printf("\n");
}

void Measure(const char* front_end, int rounds) {
  EnsureOpen();
  ieee488_initialize(21, 0);
  g_boards[0].ext_enabled = g_boards[0].ext_present;
  if (!g_boards[0].ext_enabled) {
    std::printf("  %s: no extended board found\n", front_end);
    return;
  }
  std::printf("  %s, FIFO of %u words\n", front_end, static_cast<unsigned>(g_boards[0].fifo_depth));
  Print("transmit", Transmit(rounds));
  Print("receive", Receive(rounds));
}

std::string BenchText(u16 depth) {
  return "board 0 extended port=0x2b8 depth=" + std::to_string(depth) + "\ninstrument block 7 size=" +
         std::to_string(kBlock) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: extended_block_bench PORTD_PROGRAM\n");
    return 2;
  }
  std::printf("extended board: 64 KiB blocks to and from a block instrument; ratio = the library's time over\n"
              "the time spent inside its requests' round trips (best of %d rounds in-process, %d through gpbus-portd)\n",
              kInProcessRounds, kSocketRounds);
  for (u16 depth : kDepths) {
    {
      sim::BenchLayout layout;
      std::string error;
      sim::ParseBench(BenchText(depth), &layout, &error);
      test::InProcessBench bench(layout);
      g_bench = &bench;
      platform::InstallDeviceHandler(&CountingHandler, nullptr);
      Measure("in-process", kInProcessRounds);
      ResetLibraryState();
    }

    std::string socket, error;
    if (!sim::MakePrivateSocket(&socket, &error)) {
      std::fprintf(stderr, "extended_block_bench: %s\n", error.c_str());
      return 1;
    }
    const std::string file = socket + ".bench";
    std::ofstream(file) << BenchText(depth);
    sim::Daemon daemon;
    if (!sim::StartDaemon(argv[1], socket, file, &daemon, &error)) {
      std::fprintf(stderr, "extended_block_bench: %s\n", error.c_str());
      return 1;
    }
    setenv("GPBUS_PORTDEV", socket.c_str(), 1);
    setenv("GPBUS_PORTDEV_CHANNEL", "1", 1);
    g_channel_socket = socket;
    Measure("gpbus-portd on the channel", kSocketRounds);
    g_channel_socket.clear();
    ResetLibraryState();
    setenv("GPBUS_PORTDEV_CHANNEL", "0", 1);
    platform::SetSystemCall(&platform::SystemCalls::send, &CountingSend);
    platform::SetSystemCall(&platform::SystemCalls::recv, &TimingRecv);
    Measure("gpbus-portd on the socket", kSocketRounds);
    platform::ResetSystemCalls();
    ResetLibraryState();
    sim::StopDaemon(&daemon);
    std::remove(file.c_str());
    sim::RemovePrivateSocket(socket);
  }
  return 0;
}
