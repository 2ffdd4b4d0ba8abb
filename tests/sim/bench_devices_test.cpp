// Instruments users describe in bench files: what the reader refuses (with
// the line and the problem), and what the devices do on a bus driven by a
// simulated controller on the virtual clock.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/bench_file.h"
#include "bus/bus.h"
#include "foreign/foreign_board.h"
#include "instruments/user_device.h"
#include "support/child_process.h"

namespace gpbus::sim {
namespace {

TEST(BenchDevices, WhatTheReaderRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"reply \"A?\" \"1\"", "line 1: 'reply' outside a device: a line 'device <address>' comes first"},
      {"device 31", "line 1: bad address '31': primary addresses are 0 to 30 (a secondary is written "
                    "primary*100+secondary)"},
      {"device 3105", "line 1: bad address '3105': primary 31 is not 0 to 30"},
      {"device 531", "line 1: bad address '531': secondary 31 is not 0 to 30"},
      {"device", "line 1: expected: device <address"},
      {"device 5 board=x", "line 1: unexpected 'board=x'"},
      {"device 5 idn=\"X\"", "line 1: unexpected 'idn='"},
      {"device 5\n  idn \"ACME", "line 2: a text in quotes has no closing quote"},
      {"device 5\n  reply \"A?\" \"\\q\"", "line 2: bad escape \\q"},
      {"device 5\n  reply \"A?\" \"\\x4\"", "line 2: bad escape \\x: two hexadecimal digits must follow"},
      {"device 5\n  reply \"VOLT\" \"1\"", "line 2: reply: \"VOLT\" is no query (no '?')"},
      {"device 5\n  reply \"VOLT?\"", "line 2: reply: expected the answer, in quotes"},
      {"device 5\n  reply pattern \"V*\" \"1\"", "line 2: reply: \"V*\" is no query"},
      {"device 5\n  reply \"\" \"1\"", "line 2: reply: the text it matches is empty"},
      {"device 5\n  reply \"A?\" \"1\" delay -1", "line 2: reply: delay '-1' is not a whole number of milliseconds"},
      {"device 5\n  reply \"A?\" \"1\" extra", "line 2: reply: unexpected 'extra'"},
      {"device 5\n  accept \"VOLT?\"", "line 2: accept: \"VOLT?\" is a query: give it a reply"},
      {"device 5\n  reading \"V?\" step 1", "line 2: reading: a reading needs from <first value>"},
      {"device 5\n  reading \"V?\" from x", "line 2: reading: from 'x' is not a number"},
      {"device 5\n  reading \"V?\" from 1 step 1 to 0", "line 2: reading: to lies behind from"},
      {"device 5\n  reading \"V?\" from 1 fixed 16", "line 2: reading: fixed takes the number of decimals, 0 to 15"},
      {"device 5\n  reading \"V?\" from 1 by 2", "line 2: reading: unexpected 'by'"},
      {"device 5\n  srq sometimes", "line 2: srq: expected: srq on"},
      {"device 5\n  srq above 1 bit 6", "line 2: srq: bit '6' is not a status byte bit from 0 to 7 other than 6"},
      {"device 5\n  srq on \"INIT\" after 600001", "line 2: srq: after '600001' is not a whole number"},
      {"device 5\n  srq ready now", "line 2: srq: unexpected 'now'"},
      {"device 5\n  eos CR", "line 2: eos: expected: eos \"<bytes>\" | none"},
      {"device 5\n  eoi maybe", "line 2: eoi: expected: eoi yes|no"},
      {"device 5\n  holdoff 1.5", "line 2: holdoff: holdoff '1.5' is not a whole number"},
      {"device 5\n  delay", "line 2: delay: expected delay in milliseconds"},
      {"device 5\n  name \"\"", "line 2: name: the name is empty"},
      {"device 5\n  silent please", "line 2: silent: unexpected 'please'"},
      {"device 5\n  frobnicate", "line 2: unknown item 'frobnicate' (known in a device: name, idn, reply, accept, "
                                  "reading, srq, eos, eoi, holdoff, delay, silent; or a line board, instrument or "
                                  "device)"},
      {"frobnicate", "line 1: unknown item 'frobnicate' (known: board, instrument, device)"},
      {"device 5\nboard 0 plain port=0x2B8\n  reply \"A?\" \"1\"", "line 3: 'reply' outside a device"},
      {"board 0 plain port=0x2B8\ndevice 5 board=2", "line 2: device at 5: board=2 is not on the bench"},
      {"instrument toaster 5", "line 1: unknown instrument kind \"toaster\" (known: meter, block, slow, silent, loopback)"},
      {"\ninstrument meter 5 frob=1", "line 2: meter: unknown option \"frob\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BenchLayout layout;
    std::string error;
    EXPECT_FALSE(ParseBench(c.text, &layout, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// A file of this test process's own: two runs of the suite never share one.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = gpbus::test::TempPath(name);
  std::ofstream(path) << text;
  return path;
}

TEST(BenchDevices, AFileErrorNamesTheFileAndTheLine) {
  const std::string path = WriteFile("bench-devices-test.bench", "board 0 plain port=0x2B8\n\ndevice 5\n  eoi often\n");
  BenchLayout layout;
  std::string error;
  EXPECT_FALSE(LoadBenchFile(path, &layout, &error));
  EXPECT_EQ(error, path + ":4: eoi: expected: eoi yes|no");
  std::remove(path.c_str());
  EXPECT_FALSE(LoadBenchFile(path, &layout, &error));
  EXPECT_EQ(error, path + ": cannot read the bench file: No such file or directory");
}

#if !defined(_WIN32)
// What is no regular file is refused before it is read: a FIFO with no
// writer would block the reader for ever, a device such as /dev/zero would
// feed it without end; a regular file beyond the bound is no bench file.
TEST(BenchDevices, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::string fifo = WriteFile("bench-fifo-test", "");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = fifo + "-zero";
  std::remove(link.c_str());
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  const std::string huge = WriteFile("bench-huge-test", "board 0 plain port=0x2B8\n" + std::string(1u << 20, '#'));
  const std::string dir = fifo + "-dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {fifo, fifo + ": not a regular file, so no bench file"},
      {link, link + ": not a regular file, so no bench file"},
      {"/dev/null", "/dev/null: not a regular file, so no bench file"},
      {huge, huge + ": longer than 1048576 bytes, so no bench file"},
      {dir, dir + ": a directory, not a bench file"},
  };
  for (const auto& c : cases) {
    BenchLayout layout;
    std::string error;
    EXPECT_FALSE(LoadBenchFile(c.path, &layout, &error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
  std::remove(fifo.c_str());
  std::remove(link.c_str());
  std::remove(huge.c_str());
  rmdir(dir.c_str());
}
#endif

TEST(BenchDevices, TheSampleBenchesLoad) {
  for (const char* name : {"power-supply.bench", "legacy-meter.bench", "two-cables.bench"}) {
    SCOPED_TRACE(name);
    BenchLayout layout;
    std::string error;
    ASSERT_TRUE(LoadBenchFile(std::string(GPB_BENCHES_DIR) + "/" + name, &layout, &error)) << error;
    EXPECT_FALSE(layout.devices.empty());
    ManualClock clock;
    Bench bench(layout, &clock);
    EXPECT_TRUE(bench.ok()) << bench.error();
  }
}

TEST(BenchDevices, ItemsFillTheDevice) {
  BenchLayout layout;
  std::string error;
  ASSERT_TRUE(ParseBench("board 0 plain port=0x2B8\n"
                         "device 1203   # primary 12, secondary 3\n"
                         "  name psu\n"
                         "  idn \"ACME,PSU,1,2\"\n"
                         "  reply \"OUTP?\" \"1\" delay 5\n"
                         "  reading pattern \"MEAS*?\" from 1 step -0.5 to -1 fixed 2\n"
                         "  srq on \"INIT\" after 10 bit 3\n"
                         "  eos \"\\r\\n\"\n"
                         "  eoi no\n"
                         "  holdoff forever\n"
                         "instrument meter 5\n",
                         &layout, &error))
      << error;
  ASSERT_EQ(layout.devices.size(), 1u);
  const DeviceLayout& d = layout.devices[0];
  EXPECT_EQ(d.address, 1203);
  EXPECT_EQ(d.line, 2);
  EXPECT_EQ(d.description.name, "psu");
  EXPECT_EQ(d.description.idn, "ACME,PSU,1,2");
  ASSERT_EQ(d.description.rules.size(), 2u);
  EXPECT_TRUE(d.description.rules[0].has_delay);
  EXPECT_EQ(d.description.rules[0].delay_ms, 5u);
  EXPECT_TRUE(d.description.rules[1].match.pattern);
  EXPECT_EQ(d.description.rules[1].decimals, 2);
  ASSERT_EQ(d.description.srqs.size(), 1u);
  EXPECT_EQ(d.description.srqs[0].bit, 0x08);
  EXPECT_EQ(d.description.srqs[0].after_ms, 10u);
  EXPECT_EQ(d.description.eos, "\r\n");
  EXPECT_FALSE(d.description.eoi);
  EXPECT_TRUE(d.description.holdoff_forever);
  EXPECT_EQ(layout.instruments.size(), 1u) << "the instrument line ends the device";
}

TEST(BenchDevices, PatternsTakeAnyTextAndNumbers) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"VOLT #", "VOLT 12", true},        {"VOLT #", "VOLT -1.5E-3", true}, {"VOLT #", "VOLT MAX", false},
      {"VOLT #", "VOLT 12 V", false},     {"CH#:SCALE?", "CH12:SCALE?", true}, {"ROUTE *", "ROUTE (@1,2)", true},
      {"ROUTE *", "ROUTE", false},        {"*", "", true},                   {"A*B*C", "AXXBYYC", true},
      {"A*B*C", "AXXBYY", false},         {"meas?", "MEAS?", true},           {"#", "+", false},
      {"#", "1.", true},                  {"#", "-.5", true},                 {"#", ".", false},
      {"#", "1E", false},                 {"#V", "2.5E+3V", true},            {"# #", "1 2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
  }
  // A long unit of digits is matched in one pass per place, not tried at every length.
  EXPECT_TRUE(MatchPattern("X #*", "X " + std::string(4000, '7')));
  EXPECT_FALSE(MatchPattern("#", std::string(5000, '7'))) << "longer than any unit a pattern looks at";
}

// A device from bench-file lines, on a bus with a simulated controller.
class UserDeviceTest : public ::testing::Test {
 protected:
  UserDeviceTest() : bus(&clock), board(&bus, 0) {
    board.RequestSystemControl(1);
    board.SendIfc();
  }

  UserDevice& Make(const std::string& items, int address = 5) {
    BenchLayout layout;
    std::string error;
    EXPECT_TRUE(ParseBench("device " + std::to_string(address) + "\n" + items, &layout, &error)) << error;
    const DeviceLayout& d = layout.devices.at(0);
    device.reset();
    const bool secondary = d.address >= 100;
    device = std::make_unique<UserDevice>(&bus, secondary ? d.address / 100 : d.address,
                                          secondary ? d.address % 100 : -1, d.description);
    bus.ClearTrace();
    return *device;
  }
  u16 Address() const {
    return static_cast<u16>(device->primary() | (device->secondary() >= 0 ? (0x60 + device->secondary()) << 8 : 0));
  }
  CallResult Write(const std::string& text) {
    return board.Send(Address(), reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()),
                      ib::kLfEnd);
  }
  std::string Read(CallResult* result = nullptr) {
    std::vector<u8> buffer(512);
    const CallResult r = board.Receive(Address(), buffer.data(), 512, ib::kStopEnd);
    if (result != nullptr) *result = r;
    return std::string(buffer.begin(), buffer.begin() + r.count);
  }
  std::string Query(const std::string& text) {
    EXPECT_EQ(Write(text).status & ib::kErr, 0) << text;
    return Read();
  }
  u8 Poll() {
    u8 status = 0xFF;
    EXPECT_EQ(board.ReadStatusByte(Address(), &status).status & ib::kErr, 0);
    return status;
  }
  bool Srq() {
    bool on = false;
    board.TestSrq(&on);
    return on;
  }
  void Wait(u64 ms) {
    clock.Pass(ms * 1000);
    bus.Service();
  }

  ManualClock clock;
  Bus bus;
  ForeignBoard board;
  std::unique_ptr<UserDevice> device;
};

TEST_F(UserDeviceTest, RepliesExactAndByPatternAndCommandErrorsOtherwise) {
  Make("  idn \"ACME,PSU 3010,A1,2.0\"\n"
       "  reply \"MEASure:VOLTage?\" \"12.0\"\n"
       "  reply pattern \"CH#:SCALE?\" \"0.1\"\n"
       "  reply \"*IDN?\" \"never used\"\n"
       "  accept \"OUTPut ON\"\n");
  EXPECT_EQ(Query("*IDN?"), "ACME,PSU 3010,A1,2.0\n");
  for (const char* q : {"MEAS:VOLT?", "measure:voltage?", ":MEAS:VOLTAGE?"}) EXPECT_EQ(Query(q), "12.0\n") << q;
  EXPECT_EQ(Query("CH2:SCALE?"), "0.1\n");
  EXPECT_EQ(Query("*CLS;outp   on;*ESR?"), "0\n") << "a command taken, blanks and case aside";
  EXPECT_EQ(Query("MEASU:VOLT?;*ESR?"), "") << "no short form MEASU: a command error drops the rest";
  EXPECT_EQ(Query("*ESR?"), "36\n") << "CME, and QYE for the read that found nothing";
  EXPECT_EQ(Query("OUTP OFF;*ESR?"), "");
}

TEST_F(UserDeviceTest, AReadingMovesOnAndStartsOverAndRstPutsItBack) {
  Make("  reading \"READ?\" from 1 step 0.5 to 2\n  reading \"TEMP?\" from 20 step -0.25 fixed 2\n"
       "  reading \"BIG?\" from 1E300 fixed 1\n");
  EXPECT_EQ(Query("BIG?").size(), 301u + 2 + 1) << "every digit of a large value in fixed notation";
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Query("READ?"));
  EXPECT_EQ(got, (std::vector<std::string>{"+1.000000E+00\n", "+1.500000E+00\n", "+2.000000E+00\n",
                                           "+1.000000E+00\n"}));
  EXPECT_EQ(Query("TEMP?;TEMP?"), "20.00;19.75\n");
  Write("*RST");
  EXPECT_EQ(Query("READ?"), "+1.000000E+00\n");
  EXPECT_EQ(Query("TEMP?"), "20.00\n");
}

TEST_F(UserDeviceTest, ServiceRequestWhenAReadingPassesALimitUntilPolled) {
  Make("  reading \"V?\" from 1 step 1\n  srq above 2.5 bit 2\n");
  Query("V?");
  Query("V?");
  EXPECT_FALSE(Srq());
  Query("V?");
  EXPECT_TRUE(Srq()) << "3 is above 2.5";
  EXPECT_EQ(Poll(), 0x44) << "RQS with bit 2";
  EXPECT_FALSE(Srq());
  EXPECT_EQ(Poll(), 0x00) << "the poll cleared the condition";
  Query("V?");
  EXPECT_TRUE(Srq()) << "a new reading above the limit";
  Write("*SRE 0");
  Poll();
  Query("V?");
  EXPECT_FALSE(Srq()) << "the controller masked it";
  EXPECT_EQ(Poll(), 0x04);
}

TEST_F(UserDeviceTest, TimedServiceRequestAfterACommand) {
  Make("  srq on \"INIT\" after 300 bit 1\n  srq ready\n");
  EXPECT_EQ(Query("*CLS;INIT;*ESR?"), "0\n") << "a command with an srq line is taken";
  EXPECT_FALSE(Srq());
  Wait(299);
  EXPECT_FALSE(Srq());
  Wait(1);
  EXPECT_TRUE(Srq());
  EXPECT_EQ(Poll(), 0x42);
  Write("*IDN?");
  EXPECT_TRUE(Srq()) << "srq ready: MAV";
  EXPECT_EQ(Poll() & 0x50, 0x50);
}

TEST_F(UserDeviceTest, EndOfStringAndEoiHabits) {
  struct Case {
    const char* items;
    const char* trace_end;
  };
  const Case cases[] = {
      {"", "DAB 31 '1'\nDAB 0A END\n"},
      {"  eos \"\\r\\n\"\n  eoi no\n", "DAB 31 '1'\nDAB 0D\nDAB 0A\n"},
      {"  eos none\n", "DAB 31 '1' END\n"},
      {"  eos \"\\r\"\n", "DAB 31 '1'\nDAB 0D END\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    Make(std::string(c.items) + "  reply \"A?\" \"1\"\n");
    board.SetTimeout(9);
    Write("A?");
    bus.ClearTrace();
    Read();
    const std::string trace = bus.TraceText();
    EXPECT_NE(trace.find(std::string("ATN 45 TAD 5\n") + c.trace_end), std::string::npos) << trace;
    device.reset();
  }
}

TEST_F(UserDeviceTest, HoldOffAndAnswerDelays) {
  Make("  holdoff 10\n  delay 200\n  reply \"A?\" \"1\"\n  reply \"B?\" \"2\" delay 20\n");
  u64 start = clock.NowUs();
  EXPECT_EQ(Write("A?").status & ib::kErr, 0);
  EXPECT_GE(clock.NowUs() - start, 2 * 10000u) << "A? and LF each waited";
  start = clock.NowUs();
  EXPECT_EQ(Read(), "1\n");
  EXPECT_GE(clock.NowUs() - start, 190000u) << "the device's delay";
  Write("B?");
  start = clock.NowUs();
  EXPECT_EQ(Read(), "2\n");
  EXPECT_LT(clock.NowUs() - start, 100000u) << "the reply's own delay";
}

TEST_F(UserDeviceTest, DevicesThatNeverAnswer) {
  Make("  silent\n  reply \"A?\" \"1\"\n");
  board.SetTimeout(11);  // 1 s
  EXPECT_EQ(Write("*IDN?;A?").status & ib::kErr, 0) << "it takes every byte";
  CallResult r;
  EXPECT_EQ(Read(&r), "");
  EXPECT_NE(r.status & ib::kTimo, 0);

  Make("  holdoff forever\n");
  board.SetTimeout(11);
  r = Write("*IDN?");
  EXPECT_NE(r.status & ib::kTimo, 0);
  EXPECT_EQ(r.count, 0) << "not one data byte taken";
}

TEST_F(UserDeviceTest, SecondaryAddresses) {
  Make("  idn \"X,Y,Z,1\"\n", 1203);
  EXPECT_EQ(device->primary(), 12);
  EXPECT_EQ(device->secondary(), 3);
  EXPECT_EQ(Query("*IDN?"), "X,Y,Z,1\n");
}

}  // namespace
}  // namespace gpbus::sim
