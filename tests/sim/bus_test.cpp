// The simulated bus and the instruments' IEEE 488.1 behaviour, driven by a
// simulated foreign controller: what crosses the bus, as the trace shows it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "foreign/foreign_board.h"
#include "instruments/scripted_device.h"

namespace gpbus::sim {
namespace {

class BusTest : public ::testing::Test {
 protected:
  BusTest() : bus(&clock), board(&bus, 0), meter(&bus, "meter", 5), other(&bus, "other", 7) {
    board.RequestSystemControl(1);
    board.SendIfc();
    bus.ClearTrace();
  }
  CallResult Commands(std::initializer_list<u8> bytes) {
    std::vector<u8> v(bytes);
    return board.Command(v.data(), static_cast<i32>(v.size()));
  }

  ManualClock clock;
  Bus bus;
  ForeignBoard board;
  ScriptedDevice meter;
  ScriptedDevice other;
};

TEST_F(BusTest, SendAddressesTheListenerAndEndsWithEoi) {
  const std::string text = "*IDN?";
  const CallResult r = board.Send(5, reinterpret_cast<const u8*>(text.data()), 5, ib::kLfEnd);
  EXPECT_EQ(r.status & ib::kErr, 0);
  EXPECT_EQ(r.count, 6);
  EXPECT_EQ(bus.TraceText(),
            "ATN 3F UNL\nATN 40 TAD 0\nATN 25 LAD 5\n"
            "DAB 2A '*'\nDAB 49 'I'\nDAB 44 'D'\nDAB 4E 'N'\nDAB 3F '?'\nDAB 0A END\n");
  EXPECT_EQ(meter.ReceivedText(), "*IDN?\n");
  EXPECT_TRUE(meter.received().back().eoi);
  EXPECT_TRUE(meter.listener());
  EXPECT_FALSE(other.listener());
  EXPECT_TRUE(other.received().empty());
}

TEST_F(BusTest, ReceiveReadsTheTalkerUpToEnd) {
  meter.Respond("1.25\n");
  u8 buffer[32] = {};
  const CallResult r = board.Receive(5, buffer, sizeof buffer, ib::kStopEnd);
  EXPECT_EQ(r.status & (ib::kErr | ib::kEnd), ib::kEnd);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "1.25\n");
  EXPECT_EQ(bus.TraceText(),
            "ATN 3F UNL\nATN 20 LAD 0\nATN 45 TAD 5\n"
            "DAB 31 '1'\nDAB 2E '.'\nDAB 32 '2'\nDAB 35 '5'\nDAB 0A END\n");
}

TEST_F(BusTest, ReceiveStopsOnTheEndCharacterWithoutEoi) {
  meter.Respond("AB\nCD", false);
  u8 buffer[32] = {};
  const CallResult r = board.Receive(5, buffer, sizeof buffer, '\n');
  EXPECT_EQ(r.count, 3);
  EXPECT_NE(r.status & ib::kEnd, 0);
}

TEST_F(BusTest, SilentTalkerTimesOut) {
  board.SetTimeout(11);  // 1 s
  u8 buffer[4];
  const u64 start = clock.NowUs();
  const CallResult r = board.Receive(5, buffer, sizeof buffer, ib::kStopEnd);
  EXPECT_EQ(r.error, ib::kEabo);
  EXPECT_NE(r.status & ib::kTimo, 0);
  EXPECT_GE(clock.NowUs() - start, 1000000u);
  EXPECT_LT(clock.NowUs() - start, 1100000u);
}

TEST_F(BusTest, ListenerThatHoldsOffStallsTheTalkerUntilTheTimeOut) {
  meter.SetHoldOff(true);
  board.SetTimeout(9);  // 100 ms
  const u8 data[] = {'A', 'B'};
  const CallResult r = board.Send(5, data, 2, ib::kNoEnd);
  EXPECT_EQ(r.error, ib::kEabo);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(bus.TraceText(), "ATN 3F UNL\nATN 40 TAD 0\nATN 25 LAD 5\n") << "the byte never went";
  meter.SetHoldOff(false);
  bus.Service();
  EXPECT_TRUE(meter.received().empty()) << "the driver withdrew the byte";
}

TEST_F(BusTest, DataWithNoListenerFails) {
  const u8 commands[] = {0x3F, 0x40};  // UNL, own talk address: talker, nobody listens
  board.Command(commands, 2);
  const u8 data = 'A';
  const CallResult r = board.SendData(&data, 1, ib::kNoEnd);
  EXPECT_EQ(r.error, ib::kEnol);
  EXPECT_NE(bus.TraceText().find("DAB 41 'A' no listener"), std::string::npos) << bus.TraceText();
}

TEST_F(BusTest, DataWhenNotTalkerIsAnAddressingError) {
  const u8 data = 'A';
  EXPECT_EQ(board.SendData(&data, 1, ib::kNoEnd).error, ib::kEadr);
  u8 buffer[4];
  EXPECT_EQ(board.ReceiveResponse(buffer, 4, ib::kStopEnd).error, ib::kEadr);
}

TEST_F(BusTest, CommandsNeedTheControllerInCharge) {
  ForeignBoard second(&bus, 1);
  const u8 unl = 0x3F;
  EXPECT_EQ(second.Command(&unl, 1).error, ib::kEcic);
  EXPECT_EQ(second.SendIfc().error, ib::kEsac);
  EXPECT_EQ(second.SetRen(1).error, ib::kEsac);
}

TEST_F(BusTest, SerialPollReadsTheStatusByteAndWithdrawsTheRequest) {
  meter.SetStatusByte(0x10);
  meter.RequestService(true);
  EXPECT_TRUE(bus.srq());
  bool srq = false;
  board.TestSrq(&srq);
  EXPECT_TRUE(srq);
  u8 status = 0;
  EXPECT_EQ(board.ReadStatusByte(5, &status).status & ib::kErr, 0);
  EXPECT_EQ(status, 0x50);
  EXPECT_FALSE(bus.srq());
  EXPECT_EQ(bus.TraceText(),
            "SRQ on\nATN 3F UNL\nATN 20 LAD 0\nATN 18 SPE\nATN 45 TAD 5\nDAB 50 'P'\nSRQ off\n"
            "ATN 19 SPD\nATN 5F UNT\n");
  EXPECT_EQ(board.ReadStatusByte(5, &status).status & ib::kErr, 0);
  EXPECT_EQ(status, 0x10) << "polled again: no request";
}

TEST_F(BusTest, SrqIsTheWiredOrOfEveryRequest) {
  meter.RequestService(true);
  other.RequestService(true);
  u8 status = 0;
  board.ReadStatusByte(5, &status);
  EXPECT_TRUE(bus.srq()) << "the other device still holds it";
  board.ReadStatusByte(7, &status);
  EXPECT_FALSE(bus.srq());
}

TEST_F(BusTest, ParallelPollConfiguredByPpeAndRemovedByPpu) {
  // Meter: line 3 when it requests service (sense 1); other: line 0 when it does not.
  Commands({0x3F, 0x25, 0x05, 0x6B, 0x3F, 0x27, 0x05, 0x60, 0x3F});
  meter.RequestService(true);
  u8 response = 0;
  board.ParallelPoll(&response);
  EXPECT_EQ(response, 0x09);
  meter.RequestService(false);
  board.ParallelPoll(&response);
  EXPECT_EQ(response, 0x01);
  Commands({0x15});
  board.ParallelPoll(&response);
  EXPECT_EQ(response, 0x00);
  EXPECT_NE(bus.TraceText().find("ATN 6B PPE 11\n"), std::string::npos) << bus.TraceText();
}

TEST_F(BusTest, RemoteLockoutAndLocal) {
  board.SetRen(1);
  Commands({0x3F, 0x25});
  EXPECT_TRUE(meter.remote());
  Commands({0x11});
  EXPECT_TRUE(meter.lockout());
  Commands({0x01});  // GTL to the addressed listener
  EXPECT_FALSE(meter.remote());
  EXPECT_TRUE(meter.lockout());
  board.SetRen(0);
  EXPECT_FALSE(meter.lockout());
}

TEST_F(BusTest, ClearAndTrigger) {
  meter.Respond("stale\n");
  Commands({0x3F, 0x25, 0x04, 0x08});  // SDC, GET to the meter
  EXPECT_EQ(meter.clear_count(), 1);
  EXPECT_EQ(meter.trigger_count(), 1);
  EXPECT_FALSE(meter.OutputWaiting());
  EXPECT_EQ(other.clear_count(), 0);
  Commands({0x14});  // DCL: everyone
  EXPECT_EQ(other.clear_count(), 1);
}

TEST_F(BusTest, SecondaryAddressing) {
  ScriptedDevice scope(&bus, "scope", 3, 5);
  const u8 data = 'X';
  board.Send(0x6503, &data, 1, ib::kLastEnd);  // primary 3, secondary 5
  EXPECT_EQ(scope.ReceivedText(), "X");
  scope.ClearReceived();
  board.Send(0x6603, &data, 1, ib::kLastEnd);  // another secondary: nobody listens
  EXPECT_TRUE(scope.received().empty());
  bool present = false;
  board.ListenerPresent(3, 0x65, &present);
  EXPECT_TRUE(present);
  board.ListenerPresent(4, 0, &present);
  EXPECT_FALSE(present);
}

TEST_F(BusTest, IfcUnaddressesEveryone) {
  Commands({0x3F, 0x25, 0x47});
  EXPECT_TRUE(meter.listener());
  EXPECT_TRUE(other.talker());
  board.SendIfc();
  EXPECT_FALSE(meter.listener());
  EXPECT_FALSE(other.talker());
  EXPECT_EQ(bus.TraceLines().back(), "IFC 100 us");
}

}  // namespace
}  // namespace gpbus::sim

namespace gpbus::sim {
namespace {

// A clock that can move on every read, as a real one does under a slow
// build: the bus's own work then passes time.
class CreepingClock final : public Clock {
 public:
  u64 NowUs() const override { return now_.fetch_add(step_us, std::memory_order_relaxed); }
  void Pass(u64 us) override { now_.fetch_add(us, std::memory_order_relaxed); }
  u64 step_us = 0;

 private:
  mutable std::atomic<u64> now_{0};
};

struct EndlessTalker {
  const char* name;
  std::initializer_list<u8> commands;  // with the controller in standby after them
  u64 creep_us;                        // the clock's move at every read
  u64 pass_us;                         // and between two services
};

// A talker that never stops, to a device (a serial-poll status byte) or to
// nobody (a block that no listener takes, offered again and again), moves
// one byte a service however the clock moves: a service stays short.
TEST(BusPacingTest, ATalkerThatNeverStopsMovesOneByteAService) {
  const EndlessTalker table[] = {
      {"status byte to a device, clock still", {0x3F, 0x27, 0x18, 0x45}, 0, 0},  // UNL, listen 7, SPE, talk 5
      {"status byte to a device, clock passed", {0x3F, 0x27, 0x18, 0x45}, 0, 10},
      {"status byte to a device, clock creeping", {0x3F, 0x27, 0x18, 0x45}, 5, 0},
      {"block to nobody, clock still", {0x3F, 0x45}, 0, 0},  // UNL, talk 5
      {"block to nobody, clock passed", {0x3F, 0x45}, 0, 10},
      {"block to nobody, clock creeping", {0x3F, 0x45}, 5, 0},
  };
  for (const EndlessTalker& t : table) {
    SCOPED_TRACE(t.name);
    CreepingClock clock;
    Bus bus(&clock);
    ForeignBoard board(&bus, 0);
    ScriptedDevice meter(&bus, "meter", 5);
    ScriptedDevice other(&bus, "other", 7);
    board.RequestSystemControl(1);
    board.SendIfc();
    meter.Respond(std::string(1000, 'x'));
    std::vector<u8> commands(t.commands);
    ASSERT_EQ(board.Command(commands.data(), static_cast<i32>(commands.size())).status & ib::kErr, 0);
    bus.SetAtn(false);
    bus.ClearTrace();
    clock.step_us = t.creep_us;
    for (int i = 0; i < 3; ++i) {
      clock.Pass(t.pass_us);
      bus.Service();
    }
    EXPECT_EQ(bus.TraceLines().size(), 3u) << bus.TraceText();
  }
}

}  // namespace
}  // namespace gpbus::sim

namespace gpbus::sim {
namespace {

// A source that offers its bytes itself and keeps what became of them.
class Source final : public Party {
 public:
  Source(Bus* bus, std::string name) : bus_(bus), name_(std::move(name)) { bus_->Attach(this); }
  ~Source() override { bus_->Detach(this); }
  std::string Name() const override { return name_; }
  bool ListenerActive() const override { return false; }
  bool Accept(const BusByte&) override { return true; }
  void OutputDone(bool taken) override { outcome = taken ? "taken" : "no listener"; }
  void OutputCollided() override { outcome = "collided"; }

  std::string outcome = "pending";

 private:
  Bus* bus_;
  std::string name_;
};

TEST_F(BusTest, TwoSourcesAtOnceCollideAndNeitherByteIsDelivered) {
  Commands({0x3F, 0x25});  // the meter listens
  bus.SetAtn(false);
  meter.SetHoldOff(true);
  Source a(&bus, "a");
  Source b(&bus, "b");
  bus.ClearTrace();
  EXPECT_EQ(bus.Offer(&a, 'A', false), Bus::Transfer::kPending);
  EXPECT_EQ(bus.Offer(&a, 'A', false), Bus::Transfer::kPending) << "its own byte again: no collision";
  EXPECT_EQ(bus.Offer(&b, 'B', true), Bus::Transfer::kCollision);
  EXPECT_EQ(a.outcome, "collided");
  EXPECT_EQ(b.outcome, "collided");
  EXPECT_FALSE(bus.Pending());
  meter.SetHoldOff(false);
  bus.Service();
  EXPECT_TRUE(meter.received().empty()) << "neither byte reached the listener";
  EXPECT_EQ(bus.TraceText(), "COLLISION 41 'A' / 42 'B' END\n");
}

}  // namespace
}  // namespace gpbus::sim
