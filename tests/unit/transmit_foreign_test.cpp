// ieee488_transmit on a foreign board, against the simulated foreign
// library's call log: commands become ibcmd, data SendDataBytes, and every
// run ends with ibgts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/board_state.h"
#include "gpbuslib.h"
#include "support/foreign_fixture.h"

namespace gpbus::test {
namespace {

class ForeignTransmitTest : public ForeignBoardTest {
 protected:
  void SetUp() override {
    ForeignBoardTest::SetUp();
    auto add_device = Fn<i32 (*)(i32, i32, i32)>("gpbsim_foreign_add_device");
    ASSERT_GE(add_device(0, 5, -1), 0);  // no secondary address
    ieee488_initialize(21, 0);
    sim->ClearLog();
  }
  u32 Run(const std::string& text) {
    sim->ClearLog();
    u32 stored = 0xDEAD;
    const u32 status = ieee488_transmit(text.c_str(), static_cast<u32>(text.size()), &stored);
    EXPECT_EQ(stored, status) << text;
    return status;
  }
};

struct Case {
  std::string text;
  u32 status;
  std::string calls;      // the log before the closing ibgts
  const char* fail_call = nullptr;  // the next call of this name fails with fail_error
  int fail_error = 0;
};

constexpr u32 kBad = GPBUS_STATUS_BAD_TOKEN;
constexpr u32 kNotAddressed = GPBUS_STATUS_NOT_ADDRESSED;
constexpr u32 kMode = GPBUS_STATUS_MODE_ERROR;
constexpr u32 kTimeout = GPBUS_STATUS_TIMEOUT;
constexpr u32 kNoKeyword = GPBUS_STATUS_NO_KEYWORD;

constexpr const char* kMta = "ibask(0, 1)\nibcmd(0, [55], 1)\nibcmd(0, [25], 1)\n";  // MTA LISTEN 5

TEST_F(ForeignTransmitTest, TextsBecomeForeignCalls) {
  const std::string mta = kMta;
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"MTA LISTEN 5 DATA 'AB' END", 0,
       "ibask(0, 1)\nibcmd(0, [55], 1)\nibcmd(0, [25], 1)\nSendDataBytes(0, [41], 1, 0)\n"
       "SendDataBytes(0, [42], 1, 0)\nSendDataBytes(0, [0A], 1, 2)\n"},
      {"'ABC'", 0, "ibcmd(0, [41], 1)\nibcmd(0, [42], 1)\nibcmd(0, [43], 1)\n"},
      {"LISTEN 1 2 3, SEC 1, LISTEN 40, TALK 40", 0,
       "ibcmd(0, [21], 1)\nibcmd(0, [22], 1)\nibcmd(0, [23], 1)\nibcmd(0, [61], 1)\nibcmd(0, [28], 1)\n"
       "ibcmd(0, [68], 1)\n"},
      {"UNL UNT GET DCL PPC PPD PPE PPU SDC SPD SPE LLO TCT CMD 7", 0,
       "ibcmd(0, [3F], 1)\nibcmd(0, [5F], 1)\nibcmd(0, [08], 1)\nibcmd(0, [14], 1)\nibcmd(0, [05], 1)\n"
       "ibcmd(0, [70], 1)\nibcmd(0, [15], 1)\nibcmd(0, [04], 1)\nibcmd(0, [19], 1)\nibcmd(0, [18], 1)\n"
       "ibcmd(0, [11], 1)\nibcmd(0, [09], 1)\nibcmd(0, [07], 1)\n"},
      {"IFC REN GTL MLA", 0, "ibsic(0)\nibsre(0, 1)\nibsre(0, 0)\nibcmd(0, [01], 1)\nibask(0, 1)\nibcmd(0, [35], 1)\n"},
      {"XYZ 5", kNoKeyword, "ibcmd(0, [05], 1)\n"},
      {"0007 'AB", kBad, ""},
      {"LISTEN 'X' LISTEN 5 END", kMode, "ibcmd(0, [25], 1)\n"},
      {"DATA 65 UNT", kNotAddressed, "SendDataBytes(0, [41], 1, 0)\nibcmd(0, [5F], 1)\n"},  // not talker
      // EOI goes with the next data number only.
      {"MTA LISTEN 5 EOI 65", 0, (mta + "SendDataBytes(0, [41], 1, 2)\n")},
      {"MTA LISTEN 5 EOI65", 0, (mta + "SendDataBytes(0, [41], 1, 2)\n")},
      {"MTA LISTEN 5 EOI, 65 66", 0, (mta + "SendDataBytes(0, [41], 1, 2)\nSendDataBytes(0, [42], 1, 0)\n")},
      {"MTA LISTEN 5 EOI DATA 65", 0, (mta + "SendDataBytes(0, [41], 1, 0)\n")},
      {"MTA LISTEN 5 EOI 'XY'", 0, (mta + "SendDataBytes(0, [58], 1, 0)\nSendDataBytes(0, [59], 1, 0)\n")},
      // Error code 3 is an addressing error: bit 2, and the run goes on.
      {"MTA LISTEN 5 DATA 65 66", kNotAddressed, (mta + "SendDataBytes(0, [41], 1, 0)\nSendDataBytes(0, [42], 1, 0)\n"),
       "SendDataBytes", 3},
      {"UNT LISTEN 5", kNotAddressed, "ibcmd(0, [5F], 1)\nibcmd(0, [25], 1)\n", "ibcmd", 3},
      // Any other code is bit 8 and stops the run.
      {"MTA LISTEN 5 DATA 65 66", kTimeout, (mta + "SendDataBytes(0, [41], 1, 0)\n"), "SendDataBytes", 6},
      {"MTA LISTEN 5 DATA 'AB' 66", kTimeout, (mta + "SendDataBytes(0, [41], 1, 0)\n"), "SendDataBytes", 0},
      {"XYZ UNT 5", kNoKeyword | kTimeout, "ibcmd(0, [5F], 1)\n", "ibcmd", 2},
      // An address or command number that fails is bit 8 whatever the code.
      {"LISTEN 5 UNT", kTimeout, "ibcmd(0, [25], 1)\n", "ibcmd", 3},
      {"MTA LISTEN 5 DATA END 66", kTimeout, (mta + "SendDataBytes(0, [0A], 1, 2)\n"), "SendDataBytes", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.fail_call != nullptr) sim->Fail(c.fail_call, c.fail_error, 1);
    EXPECT_EQ(Run(c.text), c.status) << "bus:\n" << sim->Trace(0);
    EXPECT_EQ(sim->Log(), c.calls + "ibgts(0, 0)\n");
  }
}

TEST_F(ForeignTransmitTest, OutputEndOfStringOfTwoBytes) {
  g_boards[0].output_eos = 0x0D;
  g_boards[0].output_eos2 = 0x0A;
  g_boards[0].output_eos2_set = 1;
  const std::string end = "SendDataBytes(0, [0D], 1, 0)\nSendDataBytes(0, [0A], 1, 2)\nibgts(0, 0)\n";
  EXPECT_EQ(Run("MTA LISTEN 5 DATA END"), 0u);
  EXPECT_EQ(sim->Log(), kMta + end);
  sim->Fail("SendDataBytes", 6, 1);  // the first byte's status is not looked at
  EXPECT_EQ(Run("MTA LISTEN 5 DATA END"), 0u);
  EXPECT_EQ(sim->Log(), kMta + end);
}

TEST_F(ForeignTransmitTest, EoiPendingDoesNotOutliveTheNextToken) {
  EXPECT_EQ(Run("MTA LISTEN 5 EOI"), 0u);
  EXPECT_EQ(Run("MTA LISTEN 5 DATA 65"), 0u);
  EXPECT_EQ(sim->Log(), std::string(kMta) + "SendDataBytes(0, [41], 1, 0)\nibgts(0, 0)\n");
}

}  // namespace
}  // namespace gpbus::test
