// The simulated IEEE 488.2 instruments, driven by a simulated foreign
// controller on a bus with a virtual clock: what they answer, their status
// and service requests, blocks, hold-off, silence, and the factory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/multiline.h"
#include "foreign/foreign_board.h"
#include "instruments/ieee4882_device.h"
#include "instruments/models.h"

namespace gpbus::sim {
namespace {

using Options = std::map<std::string, std::string>;

// A 488.2 address for the foreign board: primary in the low byte, 0x60 +
// secondary in the high byte.
u16 Address(int primary, int secondary = -1) {
  return static_cast<u16>(primary | (secondary >= 0 ? (0x60 + secondary) << 8 : 0));
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class InstrumentTest : public ::testing::Test {
 protected:
  InstrumentTest() : bus(&clock), board(&bus, 0) {
    board.RequestSystemControl(1);
    board.SendIfc();
    bus.ClearTrace();
  }

  CallResult Write(u16 address, const std::string& text, i32 end_mode = ib::kLfEnd) {
    return board.Send(address, reinterpret_cast<const u8*>(text.data()),
                      static_cast<i32>(text.size()), end_mode);
  }
  // Reads up to END (or size bytes); what came, with the call's result.
  std::string Read(u16 address, CallResult* result = nullptr, i32 size = 4096) {
    std::vector<u8> buffer(static_cast<std::size_t>(size));
    const CallResult r = board.Receive(address, buffer.data(), size, ib::kStopEnd);
    if (result != nullptr) *result = r;
    return std::string(buffer.begin(), buffer.begin() + r.count);
  }
  std::string Query(u16 address, const std::string& text) {
    const CallResult w = Write(address, text);
    EXPECT_EQ(w.status & ib::kErr, 0) << text;
    CallResult r;
    const std::string answer = Read(address, &r);
    EXPECT_EQ(r.status & (ib::kErr | ib::kEnd), ib::kEnd) << text;
    return answer;
  }
  u8 Poll(u16 address) {
    u8 status = 0xFF;
    EXPECT_EQ(board.ReadStatusByte(address, &status).status & ib::kErr, 0);
    return status;
  }
  bool Srq() {
    bool on = false;
    board.TestSrq(&on);
    return on;
  }
  void Commands(std::initializer_list<u8> bytes) {
    const std::vector<u8> v(bytes);
    board.Command(v.data(), static_cast<i32>(v.size()));
  }

  ManualClock clock;
  Bus bus;
  ForeignBoard board;
};

// ---- the message layer

TEST_F(InstrumentTest, IdnOfEveryAnsweringKindNamesMakerModelSerialFirmware) {
  struct Case {
    const char* kind;
    int primary;
    int secondary;
    Options options;
    const char* answer;
  };
  const Case cases[] = {
      {"meter", 5, -1, {}, "GPBUS SIM,DMM 100,SIM05,1.0\n"},
      {"block", 6, 3, {}, "GPBUS SIM,BLK 200,SIM0603,1.0\n"},
      {"slow", 7, -1, {{"holdoff_ms", "0"}, {"serial", "X42"}}, "GPBUS SIM,SLOW 300,X42,1.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string error;
    const auto device = MakeInstrument(c.kind, &bus, c.primary, c.secondary, c.options, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(Query(Address(c.primary, c.secondary), "*IDN?"), c.answer);
  }
}

TEST_F(InstrumentTest, ResponseEndsWithLfEoiAndMavLastsUntilItsTerminatorGoesOut) {
  Meter meter(&bus, 5);
  EXPECT_EQ(Poll(5), 0x00);
  Write(5, "*IDN?");
  EXPECT_EQ(Poll(5), Ieee4882Device::kMav);

  CallResult r;
  EXPECT_EQ(Read(5, &r, 4), "GPBU");
  EXPECT_EQ(r.status & ib::kEnd, 0);
  EXPECT_EQ(Poll(5), Ieee4882Device::kMav) << "part of the response is still waiting";

  bus.ClearTrace();
  EXPECT_EQ(Read(5, &r), "S SIM,DMM 100,SIM05,1.0\n");
  EXPECT_NE(r.status & ib::kEnd, 0);
  const std::string trace = bus.TraceText();
  EXPECT_EQ(Count(trace, " END"), 1) << trace;
  EXPECT_NE(trace.find("DAB 30 '0'\nDAB 0A END\n"), std::string::npos) << trace;
  EXPECT_EQ(Poll(5), 0x00);
}

// The endings real instruments use, on the bus as the controller sees them:
// a read up to END alone stops only where EOI is; one up to LF stops there.
TEST_F(InstrumentTest, ResponsesEndAsTheEndOptionSays) {
  struct Case {
    const char* end;
    const char* tail;  // the trace's last two data bytes
    bool eoi;
    std::string bytes;
  };
  const Case cases[] = {
      {"lf+eoi", "DAB 30 '0'\nDAB 0A END\n", true, "1.0\n"},
      {"lf", "DAB 30 '0'\nDAB 0A\n", false, "1.0\n"},
      {"eoi", "DAB 2E '.'\nDAB 30 '0' END\n", true, "1.0"},
      {"crlf+eoi", "DAB 0D\nDAB 0A END\n", true, "1.0\r\n"},
      {"crlf", "DAB 0D\nDAB 0A\n", false, "1.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    std::string error;
    const auto device = MakeInstrument("meter", &bus, 4, -1, {{"end", c.end}}, &error);
    ASSERT_NE(device, nullptr) << error;
    Write(4, "*IDN?");
    bus.ClearTrace();
    std::vector<u8> buffer(64);
    const CallResult r = board.Receive(Address(4), buffer.data(), 64, '\n');
    const std::string got(buffer.begin(), buffer.begin() + r.count);
    EXPECT_EQ(got, "GPBUS SIM,DMM 100,SIM04," + c.bytes);
    EXPECT_NE(bus.TraceText().find(c.tail), std::string::npos) << bus.TraceText();
    EXPECT_EQ(Count(bus.TraceText(), " END"), c.eoi ? 1 : 0);
    EXPECT_EQ(Poll(4) & Ieee4882Device::kMav, 0) << "the whole response went out";
  }
}

TEST_F(InstrumentTest, MessageEndsWithLfWithEoiOrEitherAlone) {
  struct Case {
    const char* bytes;
    i32 end_mode;
    MessageEnd end;
    const char* described;
  };
  const Case cases[] = {
      {"*IDN?", ib::kLfEnd, MessageEnd::kLfEoi, "\"*IDN?\" ended by LF with EOI"},
      {"*IDN?\n", ib::kNoEnd, MessageEnd::kLf, "\"*IDN?\" ended by LF"},
      {"*IDN?", ib::kLastEnd, MessageEnd::kEoi, "\"*IDN?\" ended by EOI"},
  };
  Meter meter(&bus, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    Write(5, c.bytes, c.end_mode);
    ASSERT_FALSE(meter.messages().empty());
    EXPECT_EQ(meter.messages().back().text, "*IDN?");
    EXPECT_EQ(meter.messages().back().end, c.end);
    EXPECT_EQ(meter.messages().back().Describe(), c.described);
    EXPECT_EQ(Read(5), "GPBUS SIM,DMM 100,SIM05,1.0\n");
  }
  EXPECT_EQ(meter.messages().size(), 3u);
}

TEST_F(InstrumentTest, AnswersOfOneMessageGoOutAsOneResponse) {
  struct Case {
    const char* message;
    const char* response;
    const char* events;  // *ESR? afterwards
  };
  const Case cases[] = {
      {"*IDN?;*OPC?", "GPBUS SIM,DMM 100,SIM05,1.0;1\n", "0"},
      {"*cls; *esr? ;*Opc?", "0;1\n", "0"},
      {"VAL 2.5;READ?;*TST?;VAL?", "+2.500000E+00;0;+2.500000E+00\n", "0"},
      {"*OPC?;FOO;*TST?", "1\n", "32"},  // a command error ends the message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Meter meter(&bus, 5);
    Write(5, "*CLS");
    EXPECT_EQ(Query(5, c.message), c.response);
    EXPECT_EQ(Query(5, "*ESR?"), std::string(c.events) + "\n");
  }
}

TEST_F(InstrumentTest, CommonCommandsAnswer) {
  struct Case {
    const char* message;
    const char* response;
  };
  const Case cases[] = {
      {"*ESR?", "128"},  // power-on
      {"*ESR?;*ESR?", "128;0"},
      {"*OPC?", "1"},
      {"*TST?", "0"},
      {"*CLS;*OPC;*ESR?", "1"},
      {"*WAI;*OPC?", "1"},
      {"*ESE 255;*ESE?", "255"},
      {"*ESE 1.6;*ESE?", "2"},
      {"*SRE 255;*SRE?", "191"},  // bit 6 cannot be enabled
      {"*STB?", "0"},
      {"*ESE 128;*STB?", "32"},       // PON enabled: ESB
      {"*ESE 128;*SRE 32;*STB?", "96"},  // and MSS
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Meter meter(&bus, 5);
    EXPECT_EQ(Query(5, c.message), std::string(c.response) + "\n");
  }
}

TEST_F(InstrumentTest, BadUnitsSetTheirEventBitsAndAnswerNothing) {
  constexpr u8 kCme = Ieee4882Device::kCme;
  constexpr u8 kExe = Ieee4882Device::kExe;
  struct Case {
    const char* message;
    u8 events;
  };
  const Case cases[] = {
      {"FOO", kCme},
      {"FOO?", kCme},
      {"*FOO", kCme},
      {"*RST?", kCme},
      {"*IDN", kCme},
      {"*CLS 1", kCme},
      {"*IDN? 3", kCme},
      {"*ESE", kCme},
      {"*ESE abc", kCme},
      {"*ESE 0x10", kCme},
      {"*ESE 256", kExe},
      {"*ESE -1", kExe},
      {"MEAS:VOLT:DC", kCme},  // query only
      {"VAL 1.5e", kCme},
      {"FETC?", kExe},  // nothing measured yet
      {"MEAS:1X?", kCme},
      {"ECHO? 'open", kCme},
      {"FOO;*OPC", kCme},
      {"*OPC;FOO", kCme | Ieee4882Device::kOpc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Meter meter(&bus, 5);
    Write(5, "*CLS");
    Write(5, c.message);
    EXPECT_EQ(Poll(5), 0x00) << "no response";
    EXPECT_EQ(Query(5, "*ESR?"), std::to_string(c.events) + "\n");
  }
}

TEST_F(InstrumentTest, QueryNotReadBeforeTheNextMessageIsInterrupted) {
  Meter meter(&bus, 5);
  Write(5, "*CLS");
  Write(5, "*IDN?");
  EXPECT_EQ(Query(5, "*ESR?"), "4\n") << "QYE, and the old answer gone";

  Write(5, "*IDN?");
  Write(5, "*OPC");
  EXPECT_EQ(Poll(5), 0x00) << "a command message interrupts too";
  EXPECT_EQ(Query(5, "*ESR?"), "5\n");
}

TEST_F(InstrumentTest, AQueryIsInterruptedAtTheFirstByteOfTheNextMessage) {
  Meter meter(&bus, 5);
  Write(5, "*CLS");
  Write(5, "*IDN?");
  ASSERT_FALSE(meter.pending_output().empty());
  Write(5, "*E", ib::kNoEnd);  // the next message has begun, not ended
  EXPECT_EQ(meter.pending_output(), "") << "the old response is dropped at once";
  EXPECT_EQ(meter.event_status() & Ieee4882Device::kQye, Ieee4882Device::kQye);
  EXPECT_EQ(Poll(5), 0x00);
  Write(5, "SR?");
  EXPECT_EQ(Read(5), "4\n");
}

TEST_F(InstrumentTest, TalkingWithNothingToSayIsAnUnterminatedQuery) {
  struct Case {
    const char* what;
    const char* sent;    // after *CLS, before the device is made to talk; null: nothing
    i32 end_mode;
    bool serial_poll;    // made to talk by a serial poll instead of a read
    const char* events;  // *ESR? afterwards
  };
  const Case cases[] = {
      {"a read with nothing to say", nullptr, ib::kLfEnd, false, "4"},
      {"a read of half a query", "*IDN", ib::kNoEnd, false, "4"},
      {"a serial poll", nullptr, ib::kLfEnd, true, "0"},
      {"a read of a response", "*IDN?", ib::kLfEnd, false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Meter meter(&bus, 5);
    Write(5, "*CLS");
    if (c.sent != nullptr) Write(5, c.sent, c.end_mode);
    if (c.serial_poll) {
      Poll(5);
    } else {
      board.SetTimeout(9);
      Read(5);
      board.SetTimeout(13);
    }
    if (c.end_mode == ib::kNoEnd) Commands({kUnl, kListenBase | 5, kSdc});  // the half query goes
    EXPECT_EQ(Query(5, "*ESR?"), std::string(c.events) + "\n");
  }
}

TEST_F(InstrumentTest, ParallelPollAnswersFromTheEnableRegister) {
  Meter meter(&bus, 5);
  Commands({kUnl, kListenBase | 5, kPpc, kPpeBase | 0x08 | 2, kUnl});  // line 3 when ist is 1
  auto ppoll = [&] {
    u8 response = 0xFF;
    board.ParallelPoll(&response);
    return response;
  };
  EXPECT_EQ(Query(5, "*PRE?"), "0\n");
  EXPECT_EQ(ppoll(), 0x00);
  Write(5, "*PRE 16");
  EXPECT_EQ(ppoll(), 0x00) << "nothing waiting";
  Write(5, "*IDN?");
  EXPECT_EQ(ppoll(), 0x04) << "MAV";
  Read(5);
  EXPECT_EQ(ppoll(), 0x00);

  // From MSS, the summary: a serial poll withdraws the request, not ist.
  Write(5, "*SRE 16;*PRE 64");
  Write(5, "*IDN?");
  EXPECT_EQ(Poll(5), 0x50);
  EXPECT_FALSE(Srq());
  EXPECT_EQ(ppoll(), 0x04);
  Read(5);
  EXPECT_EQ(ppoll(), 0x00);

  EXPECT_EQ(Query(5, "*CLS;*RST;*PRE?"), "64\n") << "*CLS and *RST keep it";
  Write(5, "*PRE 65536");
  EXPECT_EQ(Query(5, "*PRE 65535;*PRE?;*ESR?"), "65535;16\n") << "out of range: an execution error";
}

TEST_F(InstrumentTest, ServiceRequestIsRaisedOnARiseAndWithdrawnByTheSerialPoll) {
  Meter meter(&bus, 5);
  Write(5, "*CLS;*ESE 32;*SRE 32");
  EXPECT_FALSE(Srq());

  Write(5, "FOO");
  EXPECT_TRUE(Srq());
  EXPECT_EQ(Poll(5), 0x60) << "RQS with ESB";
  EXPECT_FALSE(Srq());
  EXPECT_EQ(Poll(5), 0x20) << "polled again: no request";

  Write(5, "FOO");
  EXPECT_FALSE(Srq()) << "the summary never fell";
  EXPECT_EQ(Query(5, "*STB?"), "96\n") << "MSS";
  EXPECT_EQ(Poll(5), 0x20) << "*STB? clears nothing";

  EXPECT_EQ(Query(5, "*ESR?"), "32\n");
  EXPECT_EQ(Poll(5), 0x00);
  Write(5, "FOO");
  EXPECT_TRUE(Srq()) << "fell and rose again";
  EXPECT_EQ(Count(bus.TraceText(), "SRQ on"), 2) << bus.TraceText();
}

TEST_F(InstrumentTest, MavRequestsServiceUntilTheResponseIsRead) {
  Meter meter(&bus, 5);
  Write(5, "*SRE 16");
  Write(5, "*IDN?");
  EXPECT_TRUE(Srq());
  bus.ClearTrace();
  Read(5);
  EXPECT_FALSE(Srq()) << "MAV fell, so the request went without a poll";
  const std::string trace = bus.TraceText();
  EXPECT_NE(trace.find("DAB 0A END\nSRQ off\n"), std::string::npos) << trace;
}

TEST_F(InstrumentTest, MasksSurviveClsAndRstWhichClearOnlyWhatTheyShould) {
  Meter meter(&bus, 5, -1, MeterSettings{"meter", "", 1.0, 0.0});
  Write(5, "*CLS;*ESE 36;*SRE 48;VAL 7");
  Write(5, "FOO");
  Write(5, "*RST");
  EXPECT_EQ(Query(5, "*ESE?;*SRE?;VAL?;*ESR?"), "36;48;+1.000000E+00;32\n")
      << "*RST resets the value, not the status";
  Write(5, "FOO");
  Write(5, "*CLS");
  EXPECT_EQ(Query(5, "*ESE?;*SRE?;*ESR?"), "36;48;0\n");
}

TEST_F(InstrumentTest, DeviceClearDropsInputAndOutputButNotTheStatus) {
  struct Case {
    const char* name;
    std::vector<u8> commands;
  };
  const Case cases[] = {
      {"SDC", {kUnl, kListenBase | 5, kSdc}},
      {"DCL", {kDcl}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meter meter(&bus, 5);
    Write(5, "*CLS;FOO");
    Write(5, "*IDN?");
    board.Command(c.commands.data(), static_cast<i32>(c.commands.size()));
    EXPECT_EQ(meter.clear_count(), 1);
    EXPECT_EQ(Poll(5), 0x00) << "the response went";
    Write(5, "*OP", ib::kNoEnd);  // half a message
    board.Command(c.commands.data(), static_cast<i32>(c.commands.size()));
    EXPECT_EQ(Query(5, "*OPC?"), "1\n") << "the half message went too";
    EXPECT_EQ(Query(5, "*ESR?"), "32\n") << "the status stays";
    board.SetTimeout(9);
    CallResult r;
    EXPECT_EQ(Read(5, &r), "");
    EXPECT_EQ(r.error, ib::kEabo);
    board.SetTimeout(13);
  }

  Meter meter(&bus, 5);
  Write(5, "*IDN?");
  Commands({kUnl, kListenBase | 7, kSdc});
  EXPECT_EQ(meter.clear_count(), 0);
  EXPECT_EQ(Read(5), "GPBUS SIM,DMM 100,SIM05,1.0\n") << "SDC to another listener";
}

TEST_F(InstrumentTest, ReportShowsStateMessagesAndPendingOutput) {
  Meter meter(&bus, 5, -1, MeterSettings{"bench meter", "", 1.2345, 0.0});
  board.SetRen(1);
  Write(5, "*ESE 32;*SRE 32");
  Write(5, "FOO");
  Write(5, "*IDN?");
  const std::string idn = "GPBUS SIM,DMM 100,SIM05,1.0\n";
  std::string report = meter.Report();
  for (const std::string& part :
       {std::string("bench meter at 5: GPBUS SIM,DMM 100,SIM05,1.0\n"),
        std::string("remote, listener, SRQ on\n"), std::string("status byte 0x70 (MSS ESB MAV)"),
        std::string("ESR 0xA0 (PON CME), *ESE 0x20"), std::string("last 3 of 3 messages:"),
        std::string("\"*IDN?\" ended by LF with EOI\n"),
        "output waiting (" + std::to_string(idn.size()) + " bytes): \"GPBUS SIM,DMM 100,SIM05,1.0\\n\"",
        std::string("source +1.234500E+00, 0 readings")}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  Read(5, nullptr, 6);
  EXPECT_EQ(meter.pending_output(), idn.substr(6));
  Read(5);
  EXPECT_NE(meter.Report().find("no output waiting"), std::string::npos) << meter.Report();
  Write(5, "*IDN?");
  Commands({kDcl});
  EXPECT_EQ(meter.pending_output(), "");
}

// ---- meter

TEST_F(InstrumentTest, MeterTriggerTakesAReadingThatFetchReturns) {
  Meter meter(&bus, 5, -1, MeterSettings{"meter", "", 1.0, 0.5});
  Commands({kUnl, kListenBase | 5, kGet});
  EXPECT_EQ(Query(5, "FETC?"), "+1.000000E+00\n");
  EXPECT_EQ(Query(5, "*TRG;FETC?"), "+1.500000E+00\n");
  EXPECT_EQ(Query(5, "FETCH?"), "+1.500000E+00\n") << "fetching takes no reading";
  Commands({kUnl, kListenBase | 7, kGet});
  EXPECT_EQ(Query(5, "FETC?"), "+1.500000E+00\n") << "GET to another listener";
  EXPECT_EQ(Query(5, "MEAS?"), "+2.000000E+00\n");
  EXPECT_EQ(meter.readings(), 3);
  EXPECT_EQ(meter.trigger_count(), 1);
}

TEST_F(InstrumentTest, MeterFormatsReadingsUnderEachMeasuringHeader) {
  struct Case {
    const char* message;
    const char* answer;
  };
  const Case cases[] = {
      {"VAL 1.2345;MEAS?", "+1.234500E+00\n"},
      {"VAL -0.00042;MEAS:VOLT:DC?", "-4.200000E-04\n"},
      {"VAL 12345678;READ?", "+1.234568E+07\n"},
      {"val 0;measure:voltage:dc?", "+0.000000E+00\n"},
      {"VAL 1E-100;:READ?", "+1.000000E-100\n"},
  };
  Meter meter(&bus, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Query(5, c.message), c.answer);
  }
}

// ---- block source and sink

TEST_F(InstrumentTest, BlockReadIsADefiniteBlockOfTheSetSize) {
  struct Case {
    const char* setting;  // sent before the read; empty for the default
    std::size_t size;
    const char* header;
  };
  const Case cases[] = {{"", 1024, "#41024"}, {"DATA:SIZE 10", 10, "#210"}, {"DATA:SIZE 0", 0, "#10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    BlockDevice block(&bus, 6);
    if (*c.setting != '\0') Write(6, c.setting);
    EXPECT_EQ(Query(6, "DATA:SIZE?"), std::to_string(c.size) + "\n");
    bus.ClearTrace();
    std::string expected = c.header;
    for (std::size_t i = 0; i < c.size; ++i) expected += static_cast<char>(i % 256);
    expected += '\n';
    EXPECT_EQ(Query(6, "DATA?"), expected);
    EXPECT_EQ(Count(bus.TraceText(), " END"), 2) << "the query's LF and the response's, only";
  }
}

// With pace_us each byte of an answer waits that long after the one before
// was taken, however fast the controller reads; the bytes are the same.
TEST_F(InstrumentTest, BlockAnswerMovesAtThePaceTheDeviceSets) {
  for (const u32 pace_us : {0u, 250u}) {
    SCOPED_TRACE(pace_us);
    std::string error;
    const auto block =
        MakeInstrument("block", &bus, 6, -1, {{"size", "10"}, {"pace_us", std::to_string(pace_us)}}, &error);
    ASSERT_NE(block, nullptr) << error;
    ASSERT_EQ(Write(6, "DATA?").status & ib::kErr, 0);
    const u64 start = clock.NowUs();
    CallResult r;
    const std::string got = Read(6, &r);
    const u64 took = clock.NowUs() - start;
    EXPECT_EQ(got, std::string("#210\0\1\2\3\4\5\6\7\x08\t\n", 15));
    EXPECT_NE(r.status & ib::kEnd, 0);
    // 14 waits between 15 bytes; the controller's own time comes on top.
    EXPECT_GE(took, 14u * pace_us);
    EXPECT_LT(took, 14u * pace_us + 10000);
  }
}

TEST_F(InstrumentTest, BlockBytesThatLookLikeEndsStayInTheBlock) {
  BlockDevice block(&bus, 6);
  Query(6, "DATA?");
  const std::string trace = bus.TraceText();
  EXPECT_EQ(Count(trace, "DAB 0A\n"), 4) << "bytes 10, 266, 522, 778 of 1024, without END";
  EXPECT_EQ(Count(trace, "DAB 0A END\n"), 2);
}

TEST_F(InstrumentTest, BlockWriteCountsAndSumsEveryByte) {
  std::string payload;
  for (int i = 0; i < 300; ++i) payload += static_cast<char>((i * 37) % 256);
  unsigned sum = 0;
  for (char ch : payload) sum += static_cast<u8>(ch);
  ASSERT_NE(payload.find('\n'), std::string::npos);
  ASSERT_NE(payload.find(';'), std::string::npos);
  const std::string counted = "300;" + std::to_string(sum % 65536) + "\n";

  struct Case {
    const char* name;
    std::string message;
    i32 end_mode;
    MessageEnd end;
    std::string answer;
    const char* events;
  };
  const Case cases[] = {
      {"definite, LF with EOI", "DATA #3300" + payload, ib::kLfEnd, MessageEnd::kLfEoi, counted, "0"},
      {"definite, EOI on its last byte", "DATA #3300" + payload, ib::kLastEnd, MessageEnd::kEoi,
       counted, "0"},
      {"indefinite", "DATA #0" + payload, ib::kLfEnd, MessageEnd::kLfEoi, counted, "0"},
      {"then more units", "DATA #3300" + payload + ";*OPC", ib::kLfEnd, MessageEnd::kLfEoi, counted,
       "1"},
      {"shorter than its length", "DATA #3300" + payload.substr(0, 20), ib::kLastEnd,
       MessageEnd::kEoi, "0;0\n", "32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockDevice block(&bus, 6);
    Write(6, "*CLS");
    Write(6, c.message, c.end_mode);
    ASSERT_EQ(block.messages().size(), 2u) << "one message, the block's LF and ';' inside it";
    EXPECT_EQ(block.messages().back().end, c.end);
    EXPECT_EQ(Query(6, "DATA:COUNT?;DATA:SUM?"), c.answer);
    EXPECT_EQ(Query(6, "*ESR?"), std::string(c.events) + "\n");
  }
}

// ---- slow device

TEST_F(InstrumentTest, SlowDeviceHoldsEveryByteOffAndAnswersLate) {
  SlowDevice slow(&bus, 8);
  const u64 holdoff = slow.holdoff_us();
  ASSERT_EQ(holdoff, 200000u);
  u64 start = clock.NowUs();
  const CallResult w = Write(8, "ECHO? hi");
  EXPECT_EQ(w.status & ib::kErr, 0);
  EXPECT_EQ(w.count, 9);
  const u64 sending = clock.NowUs() - start;
  EXPECT_GE(sending, 8 * holdoff) << "each byte after the first waits";
  EXPECT_LT(sending, 9 * holdoff);

  start = clock.NowUs();
  CallResult r;
  EXPECT_EQ(Read(8, &r), "hi\n");
  EXPECT_NE(r.status & ib::kEnd, 0);
  EXPECT_GE(clock.NowUs() - start, holdoff - 1000) << "the answer came a hold-off later";
  EXPECT_LT(clock.NowUs() - start, holdoff + 10000);
}

TEST_F(InstrumentTest, SlowDeviceTimesOutAShorterTimeOut) {
  SlowDevice slow(&bus, 8);
  board.SetTimeout(9);  // 100 ms, under the hold-off
  CallResult r = Write(8, "ECHO? hi");
  EXPECT_EQ(r.error, ib::kEabo);
  EXPECT_EQ(r.count, 1) << "the first byte went, the second was held off";

  Commands({kDcl});
  board.SetTimeout(13);
  EXPECT_EQ(Write(8, "ECHO? x").status & ib::kErr, 0);
  board.SetTimeout(9);
  EXPECT_EQ(Read(8, &r), "");
  EXPECT_EQ(r.error, ib::kEabo) << "the answer is not there yet";
  EXPECT_EQ(Read(8, &r), "x\n") << "a hold-off after the message, it is";
}

TEST_F(InstrumentTest, SlowDeviceDropsALateAnswerThatWasInterrupted) {
  SlowDevice slow(&bus, 8, -1, SlowSettings{"slow", "", 20, {}});
  Write(8, "*CLS;ECHO? first");
  Write(8, "ECHO? second");
  EXPECT_EQ(Read(8), "second\n");
  EXPECT_EQ(Query(8, "*ESR?"), "4\n");
}

// ---- silent device

TEST_F(InstrumentTest, SilentDeviceTakesEverythingAndAReadTimesOut) {
  SilentDevice silent(&bus, 9);
  EXPECT_EQ(Write(9, "*IDN?;FOO?;*ESR?").status & ib::kErr, 0);
  EXPECT_EQ(silent.messages().back().text, "*IDN?;FOO?;*ESR?");
  EXPECT_EQ(Poll(9), 0x00);
  board.SetTimeout(11);  // 1 s
  bus.ClearTrace();
  const u64 start = clock.NowUs();
  CallResult r;
  EXPECT_EQ(Read(9, &r), "");
  EXPECT_EQ(r.error, ib::kEabo);
  EXPECT_NE(r.status & ib::kTimo, 0);
  EXPECT_GE(clock.NowUs() - start, 1000000u);
  EXPECT_LT(clock.NowUs() - start, 1100000u);
  EXPECT_EQ(bus.TraceText(), "ATN 3F UNL\nATN 20 LAD 0\nATN 49 TAD 9\n") << "not one byte";
}

// ---- factory

TEST_F(InstrumentTest, FactoryRefusesWhatItCannotBuild) {
  struct Case {
    const char* kind;
    int primary;
    int secondary;
    Options options;
    const char* error;
  };
  const Case cases[] = {
      {"scope", 5, -1, {}, "unknown instrument kind \"scope\""},
      {"meter", 31, -1, {}, "primary address 31"},
      {"meter", -1, -1, {}, "primary address -1"},
      {"meter", 5, 31, {}, "secondary address 31"},
      {"meter", 5, -2, {}, "secondary address -2"},
      {"meter", 5, -1, {{"size", "10"}}, "unknown option \"size\""},
      {"meter", 5, -1, {{"value", "1,5"}}, "value=\"1,5\" is not a number"},
      {"meter", 5, -1, {{"step", "inf"}}, "step=\"inf\" is not a number"},
      {"meter", 5, -1, {{"name", ""}}, "name is empty"},
      {"block", 5, -1, {{"size", "1048577"}}, "size=\"1048577\" is not a whole number"},
      {"block", 5, -1, {{"size", "2.5"}}, "is not a whole number"},
      {"block", 5, -1, {{"pace_us", "1000001"}}, "pace_us=\"1000001\" is not a whole number from 0 to 1000000"},
      {"block", 5, -1, {{"pace_us", "-1"}}, "pace_us=\"-1\" is not a whole number"},
      {"slow", 5, -1, {{"holdoff_ms", "-5"}}, "is not a whole number"},
      {"silent", 5, -1, {{"holdoff_ms", "5"}}, "unknown option \"holdoff_ms\""},
      {"meter", 5, -1, {{"end", "cr"}}, "end=\"cr\" is not one of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_EQ(MakeInstrument(c.kind, &bus, c.primary, c.secondary, c.options, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(MakeInstrument("scope", &bus, 5, -1, {}, nullptr), nullptr);
  EXPECT_TRUE(bus.parties().size() == 1) << "nothing left attached";
}

TEST_F(InstrumentTest, FactoryAppliesOptions) {
  struct Case {
    const char* kind;
    Options options;
    const char* query;
    std::string answer;
  };
  const Case cases[] = {
      {"meter", {{"value", "2.5"}, {"step", "-1"}}, "READ?;READ?", "+2.500000E+00;+1.500000E+00\n"},
      {"block", {{"size", "3"}}, "DATA?", std::string("#13\0\1\2\n", 7)},
      {"slow", {{"holdoff_ms", "0"}}, "ECHO? fast", "fast\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string error;
    const auto device = MakeInstrument(c.kind, &bus, 4, -1, c.options, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->Name(), c.kind);
    EXPECT_NE(dynamic_cast<Ieee4882Device*>(device.get()), nullptr);
    EXPECT_EQ(Query(4, c.query), c.answer);
  }

  std::string error;
  const auto named = MakeInstrument("silent", &bus, 4, -1, {{"name", "quiet one"}}, &error);
  ASSERT_NE(named, nullptr) << error;
  EXPECT_EQ(named->Name(), "quiet one");

  const auto slow = MakeInstrument("slow", &bus, 3, -1, {{"holdoff_ms", "50"}}, &error);
  ASSERT_NE(slow, nullptr) << error;
  EXPECT_EQ(dynamic_cast<SlowDevice&>(*slow).holdoff_us(), 50000u);
}

}  // namespace
}  // namespace gpbus::sim
