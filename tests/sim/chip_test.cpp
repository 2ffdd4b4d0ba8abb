// The simulated controller chip, register by register: hand-shake hold-off
// modes, end-of-string handling, EOI, taking control on END, the chip as a
// polled device, parallel poll, system control, passing control, reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/bench.h"
#include "chip7210/chip7210.h"
#include "instruments/scripted_device.h"

namespace gpbus::sim {
namespace {

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() : bench(Layout(), &clock), device(&bench.bus(), "device", 5) {
    Init(0, 21, true);
    Init(1, 3, false);
    bench.bus().ClearTrace();
  }
  static BenchLayout Layout() {
    BenchLayout layout;
    layout.boards.push_back({0, "plain", 0x2B8, 1, true});
    layout.boards.push_back({1, "plain", 0x300, 1, true, 0});  // on board 0's cable
    return layout;
  }
  u16 Base(int b) const { return b == 0 ? 0x2B8 : 0x300; }
  void W(int b, u8 reg, u8 v) { bench.Out8(static_cast<u16>(Base(b) + reg), v); }
  u8 R(int b, u8 reg) { return bench.In8(static_cast<u16>(Base(b) + reg)); }
  void Init(int b, u8 address, bool controller) {
    bench.chip(b)->SetSystemController(controller);
    for (u8 v : {0x02, 0x00}) W(b, 5, v);
    W(b, 4, 0x31);
    W(b, 6, address);
    W(b, 6, 0xE0);
    if (controller) {
      W(b, 5, 0x1E);
      W(b, 5, 0x16);
    }
  }
  // Take control asynchronously, and the chip's T7 until it is controller active.
  void TakeControl(int b) {
    W(b, 5, 0x11);
    clock.Pass(1);
  }
  // Commands from board 0, each taken before the next.
  void Commands(std::initializer_list<u8> bytes) {
    for (u8 c : bytes) {
      W(0, 0, c);
      EXPECT_NE(R(0, 2) & 0x08, 0) << "command " << int{c} << " not taken";
    }
  }
  // Board 0 listens to the device, which has text to say.
  void ListenToDevice(const std::string& text, bool eoi = true) {
    device.Respond(text, eoi);
    Commands({0x3F, 0x35, 0x45});
    W(0, 5, 0x10);
  }

  ManualClock clock;
  Bench bench;
  ScriptedDevice device;
};

TEST_F(ChipTest, NormalHandshakeTakesTheNextByteWhenDataInIsRead) {
  ListenToDevice("ABC");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    const u8 s1 = R(0, 1);
    ASSERT_NE(s1 & 0x01, 0) << i;
    got += static_cast<char>(R(0, 0));
    EXPECT_EQ((s1 & 0x10) != 0, i == 2) << "END with the last byte only";
  }
  EXPECT_EQ(got, "ABC");
}

TEST_F(ChipTest, HoldOffModes) {
  struct Case {
    u8 aux_a;
    const char* reads;  // what successive data-in reads give, '.' for a finish hand-shake
  };
  const Case cases[] = {
      {0x81, "AA.BB.CC"},  // hold off after every byte: the same byte until 0x03
      {0x82, "ABCC.D"},    // hold off after END (C): D waits for 0x03
  };
  for (const Case& c : cases) {
    device.ClearReceived();
    W(0, 5, c.aux_a);
    device.Respond("ABC", true);
    device.Respond("D", true);
    ListenToDevice("");
    std::string got;
    for (const char* p = c.reads; *p != '\0'; ++p) {
      if (*p == '.') {
        W(0, 5, 0x03);
        got += '.';
      } else {
        got += static_cast<char>(R(0, 0));
      }
    }
    EXPECT_EQ(got, c.reads) << std::hex << int{c.aux_a};
    TakeControl(0);  // take control: the rest of the answer is cut off
    W(0, 5, 0x80);
    W(0, 5, 0x03);
    Commands({0x14});  // DCL clears the device's output
  }
}

TEST_F(ChipTest, ContinuousModeTakesBytesWithoutReadsUntilEnd) {
  W(0, 5, 0x83);
  device.Respond("XYZ", true);
  device.Respond("Q", true);
  ListenToDevice("");
  R(0, 1);
  EXPECT_EQ(R(0, 0), 'Z') << "all bytes taken, the last shown";
  EXPECT_EQ(R(0, 0), 'Z') << "Q waits behind END";
}

TEST_F(ChipTest, EndOfStringEndsInputOnSevenOrEightBits) {
  struct Case {
    u8 aux_a;
    u8 byte;
    bool end;
  };
  const Case cases[] = {{0x84, '\n', true}, {0x84, 0x8A, true}, {0x94, 0x8A, false}, {0x94, '\n', true},
                        {0x80, '\n', false}};
  W(0, 7, '\n');
  for (const Case& c : cases) {
    W(0, 5, c.aux_a);
    ListenToDevice(std::string(1, static_cast<char>(c.byte)), false);
    const u8 s1 = R(0, 1);
    EXPECT_NE(s1 & 0x01, 0);
    EXPECT_EQ((s1 & 0x10) != 0, c.end) << std::hex << int{c.aux_a} << " " << int{c.byte};
    R(0, 0);
    TakeControl(0);
    Commands({0x14});
  }
}

TEST_F(ChipTest, EoiGoesWithTheNextByteOrTheEndOfStringByte) {
  Commands({0x3F, 0x55, 0x25});
  W(0, 5, 0x10);
  W(0, 5, 0x06);
  for (u8 b : {'X', 'Y'}) {
    W(0, 0, b);
    EXPECT_NE(R(0, 1) & 0x02, 0);
  }
  W(0, 7, '\r');
  W(0, 5, 0x88);  // send END with the end-of-string byte
  for (u8 b : {'Z', '\r'}) {
    W(0, 0, b);
    R(0, 1);
  }
  EXPECT_EQ(bench.bus().TraceText(),
            "ATN 3F UNL\nATN 55 TAD 21\nATN 25 LAD 5\nDAB 58 'X' END\nDAB 59 'Y'\nDAB 5A 'Z'\nDAB 0D END\n");
}

TEST_F(ChipTest, TakeControlOnEndAssertsAtnAfterTheEndByte) {
  device.Respond("AB", true);
  device.Respond("C", true);
  Commands({0x3F, 0x35, 0x45});
  W(0, 5, 0x1A);
  W(0, 5, 0x10);
  EXPECT_EQ(R(0, 0), 'A');
  EXPECT_EQ(R(0, 0), 'B');
  EXPECT_EQ(R(0, 4) & 0x40, 0) << "ATN asserted after B, which carried END";
  EXPECT_EQ(bench.bus().TraceText().find("'C'"), std::string::npos);
}

TEST_F(ChipTest, ChipAsPolledDeviceAnswersWithItsRequest) {
  W(1, 3, 0x41);
  EXPECT_TRUE(bench.bus().srq());
  EXPECT_NE(R(0, 2) & 0x40, 0) << "SRQI on the controller";
  Commands({0x3F, 0x35, 0x18, 0x43});
  W(0, 5, 0x10);
  EXPECT_NE(R(0, 1) & 0x01, 0);
  EXPECT_EQ(R(0, 0), 0x41);
  TakeControl(0);
  Commands({0x19, 0x5F});
  EXPECT_FALSE(bench.bus().srq()) << "the request is withdrawn once polled";
  EXPECT_EQ(R(1, 3), 0x01);
}

// Take control asynchronously asserts ATN at once, but CO and the
// commands wait for T7; a command written before is recorded.
TEST_F(ChipTest, TakeControlAsynchronouslyIsActiveAfterT7) {
  ListenToDevice("AB", false);
  bench.bus().ClearTrace();
  W(0, 5, 0x11);
  EXPECT_TRUE(bench.bus().atn());
  EXPECT_EQ(R(0, 2) & 0x08, 0) << "no CO before T7";
  W(0, 0, 0x3F);
  EXPECT_EQ(bench.bus().TraceText().find("ATN 3F UNL"), std::string::npos) << "the command waits";
  clock.Pass(1);
  EXPECT_NE(R(0, 2) & 0x08, 0) << "CO once the command is out";
  EXPECT_NE(bench.bus().TraceText().find("ATN 3F UNL"), std::string::npos);
  const std::vector<std::string> unhandled = bench.unhandled();
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_NE(unhandled[0].find("command 0x3F written before the take control has ended"), std::string::npos)
      << unhandled[0];
}

TEST_F(ChipTest, ParallelPollResponseInPassThroughRegister) {
  W(1, 5, 0x60 | 0x08 | 2);  // line 3 (bit 2) when ist is 1
  W(1, 5, 0x09);             // ist set
  W(0, 5, 0x1D);
  clock.Pass(2);  // the poll's execution time
  EXPECT_EQ(R(0, 5), 0x04);
  W(1, 5, 0x01);  // ist clear
  W(0, 5, 0x1D);
  clock.Pass(2);
  EXPECT_EQ(R(0, 5), 0x00);
  EXPECT_NE(bench.bus().TraceText().find("PPOLL 04\nPPOLL 00\n"), std::string::npos);
}

TEST_F(ChipTest, OnlyTheSystemControllerDrivesIfcAndRen) {
  W(1, 5, 0x1E);
  W(1, 5, 0x1F);
  EXPECT_EQ(bench.bus().TraceText(), "");
  EXPECT_FALSE(bench.chip(1)->controller());
  W(0, 5, 0x1F);
  EXPECT_TRUE(bench.bus().ren());
  W(0, 5, 0x17);
  EXPECT_FALSE(bench.bus().ren());
  EXPECT_EQ(bench.bus().TraceText(), "REN on\nREN off\n");
}

TEST_F(ChipTest, TakeControlMessagePassesControl) {
  Commands({0x3F, 0x43, 0x09});  // board 1 talks, TCT
  W(0, 5, 0x10);
  EXPECT_FALSE(bench.chip(0)->controller());
  EXPECT_TRUE(bench.chip(1)->controller());
  TakeControl(1);
  EXPECT_EQ(R(1, 4) & 0xC0, 0x80) << "board 1 holds ATN as controller";
}

TEST_F(ChipTest, AddressRegistersAndReset) {
  W(0, 6, 0x0A);
  W(0, 6, 0x85);
  EXPECT_EQ(R(0, 6), 0x0A) << "offset 6 reads address 0";
  EXPECT_EQ(R(0, 7) & 0x7F, 0x05) << "offset 7 reads address 1";
  W(0, 3, 0x40);
  W(0, 5, 0x02);
  EXPECT_TRUE(bench.chip(0)->in_reset());
  EXPECT_FALSE(bench.chip(0)->controller());
  EXPECT_FALSE(bench.bus().srq()) << "the request goes with the reset";
  EXPECT_EQ(R(0, 1), 0x00);
}

TEST_F(ChipTest, PortsWithoutARegisterReadFF) {
  EXPECT_EQ(bench.In8(0x2B8 + 8), 0xFF);
  EXPECT_EQ(bench.In8(0x2B8 + 0x2006), 0xFF);
  EXPECT_EQ(bench.In8(0x100), 0xFF);
}

}  // namespace
}  // namespace gpbus::sim

namespace gpbus::sim {
namespace {

// What the chip's documentation asks of the model beyond the library's
// daily use: latched service requests, dual addressing, passing and
// receiving control, power-on, take control on END, two talkers at once.

TEST_F(ChipTest, ServiceRequestRaisedAndDroppedBetweenTwoReadsIsLatched) {
  R(0, 2);
  device.RequestService(true);
  device.RequestService(false);
  EXPECT_FALSE(bench.bus().srq());
  EXPECT_NE(R(0, 2) & 0x40, 0) << "SRQI latched on the edge";
  EXPECT_EQ(R(0, 2) & 0x40, 0) << "and cleared by reading";
}

TEST_F(ChipTest, AddressModeOneAnswersToBothAddresses) {
  struct Case {
    const char* what;
    u8 adr0;  // address 0 of board 1 (major)
    u8 adr1;  // address 1 (minor), written with bit 7 set
    u8 command;
    u8 status;  // TA 0x02, LA 0x04, MJMN 0x01 in board 1's address status afterwards
  };
  const Case cases[] = {
      {"minor listen address", 0x03, 0x87, 0x27, 0x05},
      {"major listen address", 0x03, 0x87, 0x23, 0x04},
      {"minor talk address", 0x03, 0x87, 0x47, 0x03},
      {"major talk address", 0x03, 0x87, 0x43, 0x02},
      {"minor listener disabled", 0x03, 0xA7, 0x27, 0x00},
      {"minor listener disabled, talker not", 0x03, 0xA7, 0x47, 0x03},
      {"minor talker disabled", 0x03, 0xC7, 0x47, 0x00},
      {"minor talker disabled, listener not", 0x03, 0xC7, 0x27, 0x05},
      {"major talker disabled", 0x43, 0xE0, 0x43, 0x00},
      {"major listener disabled", 0x23, 0xE0, 0x23, 0x00},
      {"minor address 0 disabled, as bring-up leaves it", 0x03, 0xE0, 0x20, 0x00},
      {"minor address 0 when bring-up does not disable it", 0x03, 0x80, 0x20, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    W(1, 6, c.adr0);
    W(1, 6, c.adr1);
    Commands({0x3F, 0x5F, c.command});
    const u8 status = R(1, 4);
    EXPECT_EQ(status & 0x06, c.status & 0x06);
    // MJMN tells which address TA or LA refers to.
    if (status & 0x06) {
      EXPECT_EQ(status & 0x01, c.status & 0x01);
    }
  }
  W(1, 4, 0x30);  // address mode 0: no addressing at all
  W(1, 6, 0x03);
  Commands({0x3F, 0x23});
  EXPECT_EQ(R(1, 4) & 0x06, 0x00);
}

TEST_F(ChipTest, TakeControlGivesControlAwayOnlyToAnotherTalker) {
  struct Case {
    const char* what;
    std::vector<u8> commands;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"TCT to the device addressed to talk", {0x3F, 0x45, 0x09}, false},
      {"TCT with no talker addressed", {0x3F, 0x5F, 0x09}, true},
      {"TCT with the board itself the talker", {0x3F, 0x55, 0x09}, true},
      {"TCT after the device's talk address and UNT", {0x45, 0x5F, 0x09}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Init(0, 21, true);
    for (u8 command : c.commands) Commands({command});
    EXPECT_TRUE(bench.chip(0)->controller()) << "control stays until ATN is released";
    W(0, 5, 0x10);
    EXPECT_EQ(bench.chip(0)->controller(), c.keeps);
  }
}

TEST_F(ChipTest, ABoardPassedControlTakesAtnWhenTheOtherReleasesIt) {
  Commands({0x3F, 0x43, 0x09});  // board 1 talks, TCT
  EXPECT_FALSE(bench.chip(1)->controller()) << "not before ATN is released";
  W(0, 5, 0x10);
  EXPECT_EQ(R(1, 4) & 0xC0, 0x80) << "controller in charge with ATN asserted, unasked";
  bench.bus().ClearTrace();
  W(1, 0, 0x3F);
  EXPECT_NE(R(1, 2) & 0x08, 0) << "and it sends commands";
  EXPECT_EQ(bench.bus().TraceText(), "ATN 3F UNL\n");
}

TEST_F(ChipTest, PowerOnReturnsTheInterfaceFunctionsToIdle) {
  Commands({0x3F, 0x55, 0x23});  // board 0 talks, board 1 listens
  ASSERT_EQ(R(0, 4) & 0x82, 0x82);
  ASSERT_EQ(R(1, 4) & 0x04, 0x04);
  W(0, 5, 0x00);
  W(1, 5, 0x00);
  EXPECT_EQ(R(0, 4), 0x40) << "no controller, no talker, ATN released";
  EXPECT_EQ(R(1, 4), 0x40) << "no listener";
  EXPECT_EQ(R(0, 6), 21) << "the registers keep their values";
  EXPECT_FALSE(bench.chip(0)->in_reset());
}

TEST_F(ChipTest, TakeControlOnEndStaysArmedAfterATransferEndedWithoutEnd) {
  Commands({0x3F, 0x35, 0x45});
  W(0, 5, 0x1A);
  W(0, 5, 0x10);
  EXPECT_EQ(R(0, 1) & 0x11, 0) << "the device has nothing to say: the read times out";
  TakeControl(0);  // and the controller takes control back
  device.Respond("XY", true);
  W(0, 5, 0x10);
  EXPECT_EQ(R(0, 0), 'X');
  EXPECT_EQ(R(0, 0), 'Y');
  EXPECT_EQ(R(0, 4) & 0x40, 0) << "Y carried END: the command still armed took control";
}

TEST_F(ChipTest, TwoTalkersAtOnceCollideAndNeitherByteIsTaken) {
  W(1, 6, 21);  // board 1 answers to the board's own address too
  device.SetHoldOff(true);
  Commands({0x3F, 0x25, 0x55});
  W(0, 5, 0x10);
  ASSERT_EQ(R(1, 4) & 0x02, 0x02) << "both boards are talkers";
  bench.bus().ClearTrace();
  W(0, 0, 'A');  // held off by the device: pending
  W(1, 0, 'B');
  device.SetHoldOff(false);
  EXPECT_EQ(bench.bus().TraceText(), "COLLISION 41 'A' / 42 'B'\n");
  EXPECT_EQ(R(0, 1) & 0x02, 0) << "no byte out for A";
  EXPECT_EQ(R(1, 1) & 0x02, 0) << "no byte out for B";
  EXPECT_TRUE(device.received().empty());
}

}  // namespace
}  // namespace gpbus::sim
