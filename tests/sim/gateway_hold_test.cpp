// The gateway's operations hold their board across their library calls: a
// second user of the library, on another thread, that tries to address
// another device between the gateway's addressing and its block finds the
// board held, and the block reaches the link's device. The calls that
// begin moving the bytes (the block calls, and the standby that begins a
// plain board's write, byte by byte) are wrapped at link time (--wrap), so
// the other user runs exactly there.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "frame/library.h"
#include "gateway.h"
#include "gpbuslib.h"
#include "support/sim_bench.h"

extern "C" uint32_t __real_ieee488_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out);
extern "C" uint32_t __real_ieee488_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out,
                                          uint32_t* status_out);
extern "C" uint32_t __real_ieee488_atn(uint8_t take, uint32_t* status_out);

namespace gpbus::test {
namespace {

constexpr int kBoard = 0;
constexpr int kMeter = 5;
constexpr u32 kIoTimeoutMs = 500;
// The other user's wait for the board lock: held, it answers the time-out
// after this long, whatever the load.
constexpr u32 kOtherWaitMs = 2;

// What the other user runs before the next block call, and its status (-1: not run).
const char* g_between = nullptr;
int g_between_status = -1;

void RunBetween() {
  if (g_between == nullptr || g_between_status >= 0) return;
  std::thread other([] {
    ieee488_boardselect(kBoard);
    ieee488_settimeout(kOtherWaitMs);
    uint32_t status = 0;
    g_between_status = static_cast<int>(
        ieee488_transmit(g_between, static_cast<uint32_t>(std::strlen(g_between)), &status));
  });
  other.join();
}

}  // namespace
}  // namespace gpbus::test

extern "C" uint32_t __wrap_ieee488_tarray(const uint8_t* data, uint32_t count, int eoi, uint32_t* status_out) {
  gpbus::test::RunBetween();
  return __real_ieee488_tarray(data, count, eoi, status_out);
}

extern "C" uint32_t __wrap_ieee488_rarray(uint8_t* buffer, uint32_t count, uint32_t* count_out,
                                          uint32_t* status_out) {
  gpbus::test::RunBetween();
  return __real_ieee488_rarray(buffer, count, count_out, status_out);
}

extern "C" uint32_t __wrap_ieee488_atn(uint8_t take, uint32_t* status_out) {
  gpbus::test::RunBetween();
  return __real_ieee488_atn(take, status_out);
}

namespace gpbus::test {
namespace {

using vxi11::BusCall;
using vxi11::BusOp;

class GatewayHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    bench = std::make_unique<InProcessBench>(sim::DefaultBench());
    EnsureOpen();
    ieee488_boardselect(kBoard);
  }
  void TearDown() override {
    g_between = nullptr;
    ResetLibraryState();
    bench.reset();
  }

  BusCall Call(BusOp op) {
    BusCall call;
    call.op = op;
    call.target.board = kBoard;
    call.target.primary = kMeter;
    call.io_timeout_ms = kIoTimeoutMs;
    return call;
  }
  i32 Write(const std::string& text) {
    BusCall call = Call(BusOp::kWrite);
    call.in = reinterpret_cast<const u8*>(text.data());
    call.in_size = static_cast<u32>(text.size());
    call.end = true;
    vxi11::RunBusCall(call);
    return call.error;
  }
  std::string Read(i32* error) {
    u8 buffer[64];
    BusCall call = Call(BusOp::kRead);
    call.out = buffer;
    call.out_capacity = sizeof buffer;
    call.term_char = '\n';
    vxi11::RunBusCall(call);
    *error = call.error;
    return std::string(reinterpret_cast<const char*>(buffer), call.out_size);
  }

  std::unique_ptr<InProcessBench> bench;
};

// The other user addresses the silent device 9 in the middle: to listen
// while the meter's command goes out, to talk while its answer comes in.
TEST_F(GatewayHoldTest, NoOtherUserBetweenAddressingAndTheBlock) {
  struct Case {
    const char* name;
    const char* between;
    bool in_write;  // else in the read
  };
  const Case cases[] = {
      {"device_write", "UNL UNT LISTEN 9 MTA", true},
      {"device_read", "UNL UNT TALK 9 MLA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Write("VAL 3\n"), vxi11::kErrNone);
    g_between_status = -1;
    g_between = c.in_write ? c.between : nullptr;
    ASSERT_EQ(Write("VAL 4\n"), vxi11::kErrNone);
    g_between = nullptr;
    ASSERT_EQ(Write("MEAS?\n"), vxi11::kErrNone);
    g_between = c.in_write ? nullptr : c.between;
    i32 error = 0;
    const std::string answer = Read(&error);
    g_between = nullptr;
    EXPECT_EQ(g_between_status, static_cast<int>(GPBUS_STATUS_TIMEOUT)) << "the board was held";
    EXPECT_EQ(error, vxi11::kErrNone);
    EXPECT_EQ(answer, "+4.000000E+00\n");
  }
}

}  // namespace
}  // namespace gpbus::test
