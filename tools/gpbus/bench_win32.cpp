// The tool's bench on Windows: the port driver at \\.\ZanPortDev, which is
// the simulated bench when it serves the bench's own requests.
#include <windows.h>

#include <cstdio>

#include "bench_link.h"
#include "portd/control.h"

namespace gpbus::tool {
namespace {

constexpr const char* kDevice = "\\\\.\\ZanPortDev";

HANDLE OpenDriver() {
  return CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// A text in chunks, each asked for by its offset (and the board, for a dump).
bool ReadChunks(unsigned code, int board, std::string* text) {
  HANDLE driver = OpenDriver();
  if (driver == INVALID_HANDLE_VALUE) return false;
  text->clear();
  bool ok = true;
  for (;;) {
    const DWORD in[2] = {static_cast<DWORD>(text->size()), static_cast<DWORD>(board)};
    char chunk[4096];
    DWORD got = 0;
    if (!DeviceIoControl(driver, code, const_cast<DWORD*>(in), sizeof in, chunk, sizeof chunk, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text->append(chunk, got);
  }
  CloseHandle(driver);
  return ok;
}

}  // namespace

bool ReadBenchText(unsigned code, std::string* text) { return ReadChunks(code, 0, text); }

bool ReadBenchVcd(int board, std::string* text) { return ReadChunks(gpbus::sim::kSimReadVcd, board, text); }

int ConnectBench(const std::string& bench_file, Session& session) {
  if (!bench_file.empty()) {
    std::fprintf(stderr,
                 "gpbus: --bench is not available on Windows: the simulated bench's driver reads its bench "
                 "when it starts (the service's Parameters\\BenchFile)\n");
    return kExitBench;
  }
  HANDLE driver = OpenDriver();
  if (driver == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "gpbus: no port driver answers at %s; native boards report a time-out\n", kDevice);
    session.simulated = false;
    return kExitOk;
  }
  CloseHandle(driver);
  std::string probe;
  session.simulated = ReadBenchText(gpbus::sim::kSimReadReport, &probe);
  return kExitOk;
}

void DisconnectBench() {}

// The kernel driver's dump is the cable's whole.
void MarkBenchTime() {}

// A device request of the kernel driver is bounded by the driver itself.
void BoundBenchRequests(std::uint32_t) {}

}  // namespace gpbus::tool
