// Block transfers of 64 KiB on the plain and the FIFO board, written with
// ieee488_tarray to the bench's block device and read back with
// ieee488_rarray, in-process and through gpbus-portd (on the request
// channel; its requests recorded on the socket): the port-driver
// requests per byte, the bytes a block request moves, the bytes per
// second, and the library's own time against the bare round trips of the
// requests it makes (the same requests replayed on a bench in the same
// state, without the library).
//
//   block_transfer_bench PORTD_PROGRAM
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "port/port_driver.h"
#include "port/portdev_wire.h"
#include "portd/portd_client.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

constexpr u32 kBlock = 65536;
// Best of this many rounds; the plain paths through the socket take seconds a round.
constexpr int kRounds = 7;
constexpr int kDevice = 7;

// Board 0 plain, board 1 FIFO, each on its own cable with a block device.
constexpr char kBenchText[] =
    "board 0 plain port=0x2B8\n"
    "board 1 fifo port=0x2C0\n"
    "instrument block 7 board=0\n"
    "instrument block 7 board=1\n";

// One port-driver request as the library sent it.
struct Request {
  u32 code;
  std::vector<u8> in;
  u32 out_size;
};

struct Recording {
  bool on = false;
  std::vector<Request> requests;
  u64 block_requests = 0;
  u64 block_bytes = 0;  // moved by the block requests
};
Recording g_recording;

// ---- the in-process device: the bench's own handler, and one that records as it goes

test::InProcessBench* g_bench = nullptr;

bool RecordingHandler(void*, u32 code, const void* in, u32 in_size, void* out, u32 out_size, u32* returned) {
  g_bench->clock().Advance(2);
  const bool ok = g_bench->bench().Request(code, in, in_size, out, out_size, returned);
  if (g_recording.on) {
    const auto* bytes = static_cast<const u8*>(in);
    g_recording.requests.push_back({code, std::vector<u8>(bytes, bytes + in_size), out_size});
    if (code == kCodeBlockWrite || code == kCodeBlockRead) {
      FifoBlockRecord answer{};
      std::memcpy(&answer, out, std::min<std::size_t>(sizeof answer, *returned));
      ++g_recording.block_requests;
      g_recording.block_bytes += answer.moved;
    }
  }
  return ok;
}

// ---- through gpbus-portd: the requests are read off the messages the
// library sends on the socket. The recording run goes there; the timed
// runs take the request channel, which carries the same requests.

bool g_recording_run = false;

ssize_t RecordingSend(int fd, const void* message, std::size_t size, int flags) {
  if (g_recording.on && size >= sizeof(portdev::RequestHeader)) {
    portdev::RequestHeader header{};
    std::memcpy(&header, message, sizeof header);
    const auto* in = static_cast<const u8*>(message) + sizeof header;
    g_recording.requests.push_back({header.code, std::vector<u8>(in, in + header.in_size), header.out_size});
    if (header.code == kCodeBlockWrite || header.code == kCodeBlockRead) ++g_recording.block_requests;
  }
  return ::send(fd, message, size, flags);
}

// ---- the transfers

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Transmit(const char* text) {
  u32 status = 0;
  ieee488_transmit(text, static_cast<u32>(std::strlen(text)), &status);
  if (status != 0) std::fprintf(stderr, "block_transfer_bench: '%s' gave status 0x%02X\n", text, status);
}

// "DATA #565524" and 65524 bytes: a definite block of 64 KiB in all.
std::vector<u8> WriteMessage() {
  std::string head = "DATA #565524";
  std::vector<u8> message(head.begin(), head.end());
  while (message.size() < kBlock) message.push_back(static_cast<u8>(message.size() * 31));
  return message;
}

// Opens the library on board, with the device addressed for the transfer;
// a read first asks the device for a definite block of 64 KiB with LF.
void Prepare(u32 board, bool write) {
  ResetLibraryState();
  EnsureOpen();
  ieee488_boardselect(static_cast<int>(board));
  ieee488_initialize(21, 0);
  if (write) {
    Transmit("UNL MTA LISTEN 7");
  } else {
    Transmit("UNL MTA LISTEN 7 DATA 'DATA:SIZE 65528;DATA?' END");
    Transmit("UNL MLA TALK 7");
  }
}

// True when the block went through whole.
bool Transfer(bool write) {
  static const std::vector<u8> message = WriteMessage();
  static std::vector<u8> buffer(kBlock);
  u32 status = 0, got = 0;
  if (write) {
    ieee488_tarray(message.data(), kBlock, 1, &status);
  } else {
    ieee488_rarray(buffer.data(), kBlock, &got, &status);
  }
  const u32 expected = write ? 0 : GPBUS_STATUS_END;
  if (status != expected || (!write && got != kBlock)) {
    std::fprintf(stderr, "block_transfer_bench: status 0x%02X, %u bytes\n", status, got);
    return false;
  }
  return true;
}

void Replay(const std::vector<Request>& requests) {
  u8 out[portdev::kMaxPayload];
  for (const Request& r : requests) PortRequest(0, r.code, r.in.data(), static_cast<u32>(r.in.size()), out, r.out_size);
}

// The front end a measurement runs on: a fresh bench in the same state for every run.
struct FrontEnd {
  const char* name;
  std::function<void()> start;  // a fresh bench, the library to open on it
  std::function<void()> stop;
};

struct Figures {
  double library_s = 1e30;  // of the rounds that moved the whole block
  double bare_s = 1e30;
  int failed_rounds = 0;    // a failed round is no figure
  bool recorded = false;    // the recorded run moved the whole block
  u64 requests = 0;
  u64 block_requests = 0;
  u64 block_bytes = 0;
};

// The requests are recorded in a run of their own, so that the timed runs
// of the library carry no recording; each timed run starts from a fresh
// bench in the same state, and the replay of the recorded requests on it is
// the bare round trips.
Figures Measure(const FrontEnd& front, u32 board, bool write, int rounds) {
  Figures f;
  g_recording_run = true;
  front.start();
  Prepare(board, write);
  g_recording = Recording{};
  g_recording.on = true;
  f.recorded = Transfer(write);
  g_recording.on = false;
  g_recording_run = false;
  const std::vector<Request> requests = std::move(g_recording.requests);
  f.requests = requests.size();
  f.block_requests = g_recording.block_requests;
  f.block_bytes = g_recording.block_bytes;
  front.stop();
  for (int round = 0; round < rounds; ++round) {
    front.start();
    Prepare(board, write);
    bool ok = false;
    const double s = Seconds([&] { ok = Transfer(write); });
    if (ok) {
      f.library_s = std::min(f.library_s, s);
    } else {
      ++f.failed_rounds;
    }
    front.stop();
    front.start();
    Prepare(board, write);
    f.bare_s = std::min(f.bare_s, Seconds([&] { Replay(requests); }));
    front.stop();
  }
  return f;
}

bool g_failed = false;  // a path failed: the run is no measurement

// A path with a failed round, or whose recorded run failed, has no figure.
void Print(const char* front, const char* path, const Figures& f, u64 block_bytes) {
  if (!f.recorded || f.failed_rounds != 0) {
    g_failed = true;
    std::printf("  %-12s %-12s failed: %s%d failed rounds, no figure\n", front, path,
                f.recorded ? "" : "the recorded run failed, ", f.failed_rounds);
    return;
  }
  const double own = f.library_s - f.bare_s;  // below 0 when the run's noise exceeds it
  char per_block[32] = "-";
  if (f.block_requests != 0) std::snprintf(per_block, sizeof per_block, "%.1f", double(block_bytes) / double(f.block_requests));
  std::printf("  %-12s %-12s %8.4f %10s %12.0f %10.3f ms %10.3f ms %+7.2f%%\n", front, path,
              double(f.requests) / kBlock, per_block, kBlock / f.library_s, f.library_s * 1e3, f.bare_s * 1e3,
              100.0 * own / f.bare_s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: block_transfer_bench PORTD_PROGRAM\n");
    return 2;
  }
  sim::BenchLayout layout;
  std::string error;
  if (!sim::ParseBench(kBenchText, &layout, &error)) {
    std::fprintf(stderr, "block_transfer_bench: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<test::InProcessBench> bench;
  const FrontEnd in_process{
      "in-process",
      [&] {
        ResetLibraryState();
        bench.reset();
        bench = std::make_unique<test::InProcessBench>(layout);
        g_bench = bench.get();
        platform::InstallDeviceHandler(&RecordingHandler, nullptr);
      },
      [&] {
        ResetLibraryState();
        bench.reset();
        g_bench = nullptr;
      }};

  const std::string bench_file = "/tmp/gpbus-block-bench-" + std::to_string(static_cast<long>(::getpid())) + ".txt";
  const std::string socket = "/tmp/gpbus-block-bench-" + std::to_string(static_cast<long>(::getpid())) + ".sock";
  std::ofstream(bench_file) << kBenchText;
  sim::Daemon daemon;
  bool daemon_failed = false;
  const FrontEnd through_portd{
      "gpbus-portd",
      [&] {
        std::string why;
        if (!sim::StartDaemon(argv[1], socket, bench_file, &daemon, &why)) {
          std::fprintf(stderr, "block_transfer_bench: %s\n", why.c_str());
          daemon_failed = true;
        }
        setenv("GPBUS_PORTDEV", socket.c_str(), 1);
        setenv("GPBUS_PORTDEV_CHANNEL", g_recording_run ? "0" : "1", 1);
        platform::SetSystemCall(&platform::SystemCalls::send, RecordingSend);
      },
      [&] {
        ResetLibraryState();
        platform::SetSystemCall(&platform::SystemCalls::send, nullptr);
        sim::StopDaemon(&daemon);
      }};

  std::printf("block transfers of %u bytes to and from the bench's block device (best of %d rounds)\n", kBlock,
              kRounds);
  std::printf("  %-12s %-12s %8s %10s %12s %13s %13s %8s\n", "front end", "path", "req/byte", "bytes/blk",
              "bytes/s", "library", "round trips", "own");
  struct Path {
    const char* name;
    u32 board;
    bool write;
  };
  const Path paths[] = {{"plain write", 0, true}, {"plain read", 0, false}, {"FIFO write", 1, true}, {"FIFO read", 1, false}};
  for (const FrontEnd* front : {&in_process, &through_portd}) {
    for (const Path& p : paths) {
      const Figures f = Measure(*front, p.board, p.write, kRounds);
      if (daemon_failed) return 1;
      static u64 block_bytes[4] = {};  // the bytes the block requests moved, from the in-process run
      const std::size_t index = static_cast<std::size_t>(&p - paths);
      if (f.block_bytes != 0) block_bytes[index] = f.block_bytes;
      Print(front->name, p.name, f, block_bytes[index]);
    }
  }
  std::remove(bench_file.c_str());
  std::printf("  req/byte: port-driver requests per byte; bytes/blk: bytes a block request moves;\n"
              "  own: the library's time beyond the bare round trips, as a share of them\n");
  return g_failed ? 1 : 0;
}
