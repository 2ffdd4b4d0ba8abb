// Under Wine, on the simulated bench's kernel driver: the time of one
// ieee488_inp of the shipped DLL against one bare DeviceIoControl of the
// same request (a register read of board 0) to the same driver, and their
// ratio, in one run; then one query (ieee488_send of "*IDN?" to the meter
// at 5, ieee488_enter of its answer): its round trips to the driver, as
// the driver counts them, and its time against that many bare round
// trips. Each time is the median of several rounds.
//
//   wine_inp_bench [CALLS]
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "portd/control.h"

namespace {

constexpr int kRounds = 5;
constexpr DWORD kPortIn8 = 0x9C406800;  // the port driver's byte read
constexpr std::uint16_t kRegister = 6;  // the address register of board 0's chip
constexpr int kAddress = 5;
constexpr char kQuery[] = "*IDN?";
constexpr int kQueries = 100;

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

// The port driver's requests the driver has served so far.
std::uint32_t Served(HANDLE device) {
  std::uint32_t count = 0;
  DWORD got = 0;
  DeviceIoControl(device, gpbus::sim::kSimReadRequestCount, nullptr, 0, &count, sizeof count, &got, nullptr);
  return count;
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

  using SendFn = std::uint32_t (*)(int, const char*, std::uint32_t, std::uint32_t*);
  using EnterFn = std::uint32_t (*)(char*, std::uint32_t, std::uint32_t*, int, std::uint32_t*);
  auto send = reinterpret_cast<SendFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ieee488_send")));
  auto enter = reinterpret_cast<EnterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ieee488_enter")));
  char answer[256];
  std::uint32_t count = 0;
  std::uint32_t send_status = 0;
  std::uint32_t enter_status = 0;
  auto query = [&] {
    send(kAddress, kQuery, sizeof kQuery - 1, &send_status);
    enter(answer, sizeof answer, &count, kAddress, &enter_status);
  };
  query();  // from here on the bus is in standby after each query
  const std::uint32_t before = Served(device);
  send(kAddress, kQuery, sizeof kQuery - 1, &send_status);
  const std::uint32_t sent = Served(device);
  enter(answer, sizeof answer, &count, kAddress, &enter_status);
  const std::uint32_t entered = Served(device);
  const std::string text(answer, count);
  if (send_status != 0 || enter_status != 0 || text != "GPBUS SIM,DMM 100,SIM05,1.0") {
    std::fprintf(stderr, "wine_inp_bench: the query failed (status 0x%02X / 0x%02X, answer \"%s\")\n",
                 static_cast<unsigned>(send_status), static_cast<unsigned>(enter_status), text.c_str());
    return 1;
  }
  const std::uint32_t trips = entered - before;
  const double one_query = PerCall(kQueries, query);
  std::printf("one query (send \"%s\" to %d, enter its %u-byte answer), %d queries x %d rounds (median):\n", kQuery,
              kAddress, static_cast<unsigned>(count), kQueries, kRounds);
  std::printf("  round trips to the driver: %u (send %u, enter %u)\n", static_cast<unsigned>(trips),
              static_cast<unsigned>(sent - before), static_cast<unsigned>(entered - sent));
  std::printf("  time of one query:                 %8.1f us\n", one_query);
  std::printf("  ratio query / (%u bare DeviceIoControl): %.2f\n", static_cast<unsigned>(trips),
              one_query / (trips * bare));
  CloseHandle(device);
  FreeLibrary(dll);
  return 0;
}
