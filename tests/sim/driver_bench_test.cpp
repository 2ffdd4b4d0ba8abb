// The bench the Wine kernel driver serves: the file its service parameters
// name, else the file beside it, else the default bench; and its requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "board/driver_protocol.h"
#include "portd/control.h"
#include "support/child_process.h"
#include "wine_driver/driver_bench.h"

namespace gpbus::test {
namespace {

// The base port the bench reports for board 0 (0: none, or no bench).
unsigned BoardZeroBase() {
  sim::driver::BoardListRecord r{};
  unsigned returned = 0;
  if (!GpbsimBenchRequest(sim::driver::kBoardBase, &r, sizeof r, &r, sizeof r, &returned)) return 0;
  return r.answer;
}

std::string File(const std::string& stem, const std::string& text) {
  const std::string path = TempPath(stem);
  std::ofstream(path) << text;
  return path;
}

TEST(DriverBench, TheNamedFileThenTheFileBesideThenTheDefault) {
  const std::string at300 = File("bench-300", "board 0 plain port=0x300\n");
  const std::string at320 = File("bench-320", "board 0 plain port=0x320\n");
  const std::string wrong = File("bench-wrong", "board 0 round port=0x300\n");
  const std::string missing = TempPath("bench-missing");
  struct Case {
    const char* named;
    const char* beside;
    int result;
    unsigned base;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, 0x2B8, "default bench"},
      {nullptr, missing.c_str(), 0, 0x2B8, "default bench"},
      {nullptr, at320.c_str(), 0, 0x320, "bench file"},
      {at300.c_str(), at320.c_str(), 0, 0x300, "bench file"},
      {at300.c_str(), nullptr, 0, 0x300, "bench file"},
      {missing.c_str(), at320.c_str(), -1, 0, "cannot read bench file"},
      {wrong.c_str(), nullptr, -1, 0, "line 1: unknown board kind"},
      {nullptr, wrong.c_str(), -1, 0, "line 1: unknown board kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.named ? c.named : "-") + " / " + (c.beside ? c.beside : "-"));
    GpbsimBenchStop();
    char message[300] = "";
    EXPECT_EQ(GpbsimBenchStart(c.named, c.beside, message, sizeof message), c.result);
    EXPECT_NE(std::string(message).find(c.message), std::string::npos) << message;
    EXPECT_EQ(BoardZeroBase(), c.base);
  }
  GpbsimBenchStop();
  for (const std::string& path : {at300, at320, wrong}) std::remove(path.c_str());
}

TEST(DriverBench, ServesTheBenchsOwnRequests) {
  ASSERT_EQ(GpbsimBenchStart(nullptr, nullptr, nullptr, 0), 0);
  char text[64];
  const unsigned offset = 0;
  unsigned returned = 0;
  ASSERT_TRUE(GpbsimBenchRequest(sim::kSimReadReport, &offset, sizeof offset, text, sizeof text, &returned));
  EXPECT_EQ(std::string(text, returned).rfind("board 0:", 0), 0u);
  EXPECT_FALSE(GpbsimBenchRequest(0x9C40FFFC, nullptr, 0, text, sizeof text, &returned));

  // The port driver's requests are counted, the refused one above too; the
  // bench's own are not.
  auto served = [] {
    unsigned count = 0xFFFFFFFF;
    unsigned got = 0;
    EXPECT_TRUE(GpbsimBenchRequest(sim::kSimReadRequestCount, nullptr, 0, &count, sizeof count, &got));
    EXPECT_EQ(got, sizeof count);
    return count;
  };
  EXPECT_EQ(served(), 1u);
  BoardZeroBase();
  BoardZeroBase();
  EXPECT_EQ(served(), 3u);
  EXPECT_FALSE(GpbsimBenchRequest(sim::kSimReadRequestCount, nullptr, 0, text, 3, &returned));
  GpbsimBenchStop();
  EXPECT_FALSE(GpbsimBenchRequest(sim::kSimReadReport, &offset, sizeof offset, text, sizeof text, &returned));
}

}  // namespace
}  // namespace gpbus::test
