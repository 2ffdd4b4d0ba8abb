// The bus lines as a Value Change Dump: the handshake of each byte at
// electrical levels, held-off bytes and bytes with no listener, times from
// the virtual clock, and the bus recording every line it moves.
#include <gtest/gtest.h>

#include <string>

#include "bus/bus.h"
#include "bus/vcd_capture.h"
#include "foreign/foreign_board.h"
#include "instruments/models.h"

namespace gpbus::sim {
namespace {

// The changes after the definitions and the dump of the starting levels.
std::string Changes(const VcdCapture& capture) {
  const std::string text = capture.VcdText();
  const std::size_t at = text.find("$end\n", text.find("$dumpvars"));
  return at == std::string::npos ? text : text.substr(at + 5);
}

TEST(VcdCapture, HeaderNamesTheSixteenLinesAndTheyStartIdle) {
  ManualClock clock;
  const VcdCapture capture(&clock);
  const std::string text = capture.VcdText();
  EXPECT_EQ(text.rfind("$version gpbus simulated bus $end\n$timescale 100 ns $end\n$scope module gpib $end\n"
                       "$var wire 1 ! DIO1 $end\n",
                       0),
            0u)
      << text;
  for (const char* name : {"DIO8", "EOI", "DAV", "NRFD", "NDAC", "IFC", "SRQ", "ATN", "REN"}) {
    EXPECT_NE(text.find(std::string(" ") + name + " $end\n"), std::string::npos) << name;
  }
  // Every line high but NDAC, which idle acceptors hold low.
  EXPECT_NE(text.find("#0\n$dumpvars\n1!\n1\"\n1#\n1$\n1%\n1&\n1'\n1(\n1)\n1*\n1+\n0,\n1-\n1.\n1/\n10\n$end\n"),
            std::string::npos)
      << text;
}

TEST(VcdCapture, AByteGoesOverTheThreeWireHandshake) {
  ManualClock clock;
  VcdCapture capture(&clock);
  capture.Byte(0x41, true, true);
  // DIO1 and DIO7 low with EOI; DAV low; NRFD low; NDAC high; DAV high;
  // NDAC low with the data gone; NRFD high. One step (100 ns) each.
  EXPECT_EQ(Changes(capture), "#1\n0!\n0'\n0)\n#2\n0*\n#3\n0+\n#4\n1,\n#5\n1*\n#6\n1!\n1'\n1)\n0,\n#7\n1+\n#8\n");
}

TEST(VcdCapture, HeldOffAndNoListener) {
  ManualClock clock;
  VcdCapture capture(&clock);
  capture.HeldOff(0x01, false);
  clock.Pass(50);  // the acceptor holds it 50 us
  capture.Byte(0x01, false, true);
  EXPECT_EQ(Changes(capture).rfind("#1\n0!\n0+\n#500\n1+\n#501\n0*\n", 0), 0u) << Changes(capture);

  capture.Clear();
  capture.Byte(0x02, false, false);
  EXPECT_EQ(Changes(capture), "#1\n0\"\n#2\n1,\n#3\n1\"\n0,\n#4\n") << "NRFD and NDAC both high, no DAV";

  capture.Clear();
  capture.HeldOff(0x02, false);
  capture.Dropped();
  EXPECT_EQ(Changes(capture), "#1\n0\"\n0+\n#2\n1\"\n1+\n#3\n") << "withdrawn: the lines are let go";
}

TEST(VcdCapture, TimesComeFromTheClockAndClearKeepsTheLevels) {
  ManualClock clock;
  VcdCapture capture(&clock);
  clock.Pass(1000);
  capture.Line(VcdCapture::kRen, true);
  capture.Line(VcdCapture::kAtn, true);
  EXPECT_EQ(Changes(capture), "#10000\n00\n#10001\n0/\n#10002\n");
  capture.Clear();
  const std::string text = capture.VcdText();
  EXPECT_NE(text.find("0/\n00\n$end\n"), std::string::npos) << "ATN and REN still true after a clear: " << text;
}

TEST(VcdCapture, TheBusRecordsItsLinesAndBytes) {
  ManualClock clock;
  Bus bus(&clock);
  ForeignBoard board(&bus, 0);
  Meter meter(&bus, 5);
  board.RequestSystemControl(1);
  board.SendIfc();
  board.SetRen(1);
  const std::string text = "*IDN?";
  board.Send(5, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()), ib::kLfEnd);
  const std::string changes = Changes(bus.capture());
  const auto count = [&changes](const std::string& part) {
    int n = 0;
    for (std::size_t at = changes.find(part); at != std::string::npos; at = changes.find(part, at + 1)) ++n;
    return n;
  };
  int bytes = 0;
  for (const std::string& line : bus.TraceLines()) bytes += line.rfind("ATN ", 0) == 0 || line.rfind("DAB ", 0) == 0;
  EXPECT_EQ(count("\n0*\n"), bytes) << "DAV falls once a byte";
  EXPECT_EQ(count("\n0-\n"), 1) << "IFC";
  EXPECT_EQ(count("\n00\n"), 1) << "REN";
  EXPECT_GE(count("\n0/\n"), 1) << "ATN";
  EXPECT_EQ(count("\n0)\n"), 1) << "EOI with the LF";
}

TEST(VcdCapture, OldChangesGoFirstBeyondTheLimit) {
  ManualClock clock;
  VcdCapture capture(&clock);
  for (std::size_t i = 0; i < VcdCapture::kRecordLimit / 7 + 10; ++i) capture.Byte(0x55, false, true);
  EXPECT_EQ(capture.size(), VcdCapture::kRecordLimit);
  EXPECT_NE(capture.VcdText().find("$dumpvars"), std::string::npos);
}

}  // namespace
}  // namespace gpbus::sim
