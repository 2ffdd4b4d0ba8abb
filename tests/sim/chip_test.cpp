// The simulated controller chip, register by register: hand-shake hold-off
// modes, end-of-string handling, EOI, taking control on END, the chip as a
// polled device, parallel poll, system control, passing control, reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
    layout.boards.push_back({1, "plain", 0x300, 1, true});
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
    W(0, 5, 0x11);  // take control: the rest of the answer is cut off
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
    W(0, 5, 0x11);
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
  W(0, 5, 0x11);
  Commands({0x19, 0x5F});
  EXPECT_FALSE(bench.bus().srq()) << "the request is withdrawn once polled";
  EXPECT_EQ(R(1, 3), 0x01);
}

TEST_F(ChipTest, ParallelPollResponseInPassThroughRegister) {
  W(1, 5, 0x60 | 0x08 | 2);  // line 3 (bit 2) when ist is 1
  W(1, 5, 0x09);             // ist set
  W(0, 5, 0x1D);
  EXPECT_EQ(R(0, 5), 0x04);
  W(1, 5, 0x01);  // ist clear
  W(0, 5, 0x1D);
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
  W(1, 5, 0x11);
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
