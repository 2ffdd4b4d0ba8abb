// Under Wine, on the simulated bench's kernel driver: the time of one
// ieee488_inp of the shipped DLL against one bare DeviceIoControl of the
// same request (a register read of board 0) to the same driver, and their
// ratio, in one run. Each figure is the median of several rounds.
//
//   wine_inp_bench [CALLS]
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr DWORD kPortIn8 = 0x9C406800;  // the port driver's byte read
constexpr std::uint16_t kRegister = 6;  // the address register of board 0's chip

struct PortRecord {
  std::uint32_t board;
  std::int32_t offset;
  std::uint32_t value;
};

double Now() {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(f.QuadPart);
}

// Median over the rounds of the microseconds per call.
template <typename F>
double PerCall(int calls, F f) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const double start = Now();
    for (int i = 0; i < calls; ++i) f();
    rounds.push_back((Now() - start) / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  HMODULE dll = LoadLibraryA("gpbuslib.dll");
  HANDLE device = CreateFileA("\\\\.\\ZanPortDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (dll == nullptr || device == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "wine_inp_bench: needs gpbuslib.dll and the driver at \\\\.\\ZanPortDev\n");
    return 1;
  }
  auto inp = reinterpret_cast<std::uint32_t (*)(std::uint16_t)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "ieee488_inp")));
  auto initialize = reinterpret_cast<void (*)(int, int)>(reinterpret_cast<void*>(GetProcAddress(dll, "ieee488_initialize")));
  initialize(21, 0);

  const PortRecord record{0, kRegister, 0};
  std::uint8_t byte = 0;
  std::uint32_t library_value = inp(kRegister);
  const double bare = PerCall(calls, [&] {
    DWORD got = 0;
    DeviceIoControl(device, kPortIn8, const_cast<PortRecord*>(&record), sizeof record, &byte, sizeof byte, &got,
                    nullptr);
  });
  const double library = PerCall(calls, [&] { library_value = inp(kRegister); });
  std::printf("under Wine, %d calls x %d rounds (median), register %u of board 0 reads 0x%02X / 0x%02X\n", calls,
              kRounds, kRegister, static_cast<unsigned>(library_value), static_cast<unsigned>(byte));
  std::printf("  bare DeviceIoControl (port in 8):  %8.1f us\n", bare);
  std::printf("  ieee488_inp:                       %8.1f us\n", library);
  std::printf("  ratio ieee488_inp / DeviceIoControl: %.2f\n", library / bare);
  CloseHandle(device);
  FreeLibrary(dll);
  return 0;
}
