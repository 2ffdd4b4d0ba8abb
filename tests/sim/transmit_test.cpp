// ieee488_transmit on the simulated bench: what each text puts on the bus,
// the status it returns, and that every run ends with ATN released.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/bench.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/ieee4882_device.h"
#include "support/bench_test.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

// The default bench with a slow device at 11 that holds every byte after
// the first off for a second.
sim::BenchLayout TransmitBench() {
  sim::BenchLayout layout = sim::DefaultBench();
  layout.instruments.push_back({"slow", 11, {{"holdoff_ms", "1000"}}});
  return layout;
}

class TransmitTest : public BenchTest {
 protected:
  void SetUp() override { Start(TransmitBench()); }
  u32 Run(const std::string& text) {
    bench->bus().ClearTrace();
    u32 stored = 0xDEAD;
    const u32 status = ieee488_transmit(text.data(), static_cast<u32>(text.size()), &stored);
    EXPECT_EQ(stored, status) << text;
    return status;
  }
  bool AtnReleased() { return (ieee488_inp(4) & 0x40) != 0; }
};

constexpr const char* kTalkAndListen5 = "ATN 55 TAD 21\nATN 25 LAD 5\n";

TEST_F(TransmitTest, TextsPutTheirBytesOnTheBus) {
  struct Case {
    std::string text;
    u32 status;
    std::string trace;
  };
  const std::string head = kTalkAndListen5;
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"MTA LISTEN 5 DATA 'AB' END", 0, head + "DAB 41 'A'\nDAB 42 'B'\nDAB 0A END\n"},
      {"'ABC'", 0, "ATN 41 TAD 1\nATN 42 TAD 2\nATN 43 TAD 3\n"},
      {"LISTEN 1 2 3, SEC 1, LISTEN 40, TALK 40, TALK 31", 0,
       "ATN 21 LAD 1\nATN 22 LAD 2\nATN 23 LAD 3\nATN 61 SAD 1\nATN 28 LAD 8\nATN 68 SAD 8\nATN 5F UNT\n"},
      {"UNL UNT GET DCL PPC PPD PPU SDC SPD SPE LLO", 0,
       "ATN 3F UNL\nATN 5F UNT\nATN 08 GET\nATN 14 DCL\nATN 05 PPC\nATN 70 PPD\nATN 15 PPU\nATN 04 SDC\n"
       "ATN 19 SPD\nATN 18 SPE\nATN 11 LLO\n"},
      {"CMD PPE LISTEN TALK SEC DATA", 0, ""},
      {"DATA 65 UNT", 0x02, "ATN 5F UNT\n"},  // not talker: nothing sent, the run goes on
      {"DATA 'A' END", 0x02, ""},
      {"LISTEN 'X' TALK 'Y' SEC 'Z'", 0x04, ""},
      {"LISTEN 5 END", 0x04, "ATN 25 LAD 5\n"},
      {"XYZ 5", 0x10, "ATN 05 PPC\n"},
      {"0007 UNT", 0x01, "ATN 5F UNT\n"},
      {"UNT 'AB", 0x01, "ATN 5F UNT\n"},
      {"MTA LISTEN 5 EOI 'XYZ'", 0, head + "DAB 58 'X' END\nDAB 59 'Y'\nDAB 5A 'Z'\n"},
      {"MTA LISTEN 5 DATA 'it''s' 10", 0, head + "DAB 69 'i'\nDAB 74 't'\nDAB 27\nDAB 73 's'\nDAB 0A\n"},
      {"MTA LISTEN 5 DATA '' EOI 10", 0, head + "DAB 0A END\n"},
      {"REN IFC", 0, "REN on\nIFC 2003 us\n"},  // held 2 ms, as IEEE 488.1 asks 100 us at least
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Run(c.text), c.status);
    EXPECT_EQ(bench->Trace(), c.trace);
    EXPECT_TRUE(AtnReleased()) << "every run ends in standby";
  }
}

TEST_F(TransmitTest, TwoByteOutputEndOfString) {
  g_boards[0].output_eos = 0x0D;
  g_boards[0].output_eos2 = 0x0A;
  g_boards[0].output_eos2_set = 1;
  EXPECT_EQ(Run("MTA LISTEN 5 DATA 'AB' END"), 0u);
  EXPECT_EQ(bench->Trace(), std::string(kTalkAndListen5) + "DAB 41 'A'\nDAB 42 'B'\nDAB 0D\nDAB 0A END\n");
}

TEST_F(TransmitTest, TheMeterHearsTheQueryAndQueuesItsAnswer) {
  EXPECT_EQ(Run("MTA LISTEN 5 DATA '*IDN?' END"), 0u);
  auto* meter = dynamic_cast<sim::Ieee4882Device*>(bench->bench().instrument(5));
  ASSERT_NE(meter, nullptr);
  ASSERT_FALSE(meter->messages().empty());
  EXPECT_EQ(meter->messages().back().Describe(), "\"*IDN?\" ended by LF with EOI");
  EXPECT_EQ(meter->pending_output(), "GPBUS SIM,DMM 100,SIM05,1.0\n");
  EXPECT_NE(meter->status_byte() & 0x10, 0) << "MAV";
}

TEST_F(TransmitTest, OwnAddressesMakeTheBoardListenerAndTalker) {
  EXPECT_EQ(Run("UNL MLA"), 0u);
  EXPECT_EQ(bench->Trace(), "ATN 3F UNL\nATN 35 LAD 21\n");
  EXPECT_EQ(ieee488_inp(4) & 0x06, 0x04u) << "listener";
  EXPECT_EQ(Run("MTA"), 0u);
  EXPECT_EQ(ieee488_inp(4) & 0x06, 0x02u) << "its own talk address ends listening";
  EXPECT_EQ(Run("UNL MLA TALK 5"), 0u);
  EXPECT_EQ(ieee488_inp(4) & 0x06, 0x04u) << "another talker: the board keeps listening";
}

TEST_F(TransmitTest, ATimeOutStopsTheRunAndKeepsTheEarlierBits) {
  g_boards[0].timeout_ms = 50;
  const u64 start = bench->NowUs();
  EXPECT_EQ(Run("XYZ MTA LISTEN 11 DATA 'ABC' UNT"), 0x18u);
  EXPECT_LT(bench->NowUs() - start, 200000u) << "the board's time-out, not the device's hold-off";
  const std::string trace = bench->Trace();
  EXPECT_EQ(trace.find("ATN 5F"), std::string::npos) << "no later token runs:\n" << trace;
  EXPECT_EQ(trace.find("'C'"), std::string::npos) << trace;
  EXPECT_TRUE(AtnReleased());
}

TEST_F(TransmitTest, NoListenerIsAnOutputError) {
  EXPECT_EQ(Run("UNL MTA DATA 65 UNT"), 0x08u);
  EXPECT_EQ(bench->Trace().find("UNT"), std::string::npos);
  EXPECT_TRUE(AtnReleased());
}

}  // namespace
}  // namespace gpbus::test
