// Reads that stop at their count, on every kind of native board and in
// both attention modes: a read of k bytes, then a second read for the
// rest, must between them deliver every byte of the message once and in
// order, as the reading rules say (CRs dropped before an LF end-of-string,
// an end-of-string CR or LF not stored, another one stored). A model of
// those rules gives what each read should return; the device must have
// nothing left. The serial poll takes one status byte and leaves the next.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "instruments/scripted_device.h"
#include "support/bench_test.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

constexpr int kDevice = 5;
constexpr u32 kTimeoutMs = 20;
constexpr u8 kCr = 0x0D;
constexpr u8 kLf = 0x0A;

enum class Reader { kEnter, kReceive, kRarray };

const char* Name(Reader r) {
  switch (r) {
    case Reader::kEnter: return "ieee488_enter";
    case Reader::kReceive: return "ieee488_receive";
    case Reader::kRarray: return "ieee488_rarray";
  }
  return "";
}

struct Message {
  std::string bytes;
  bool end;  // the last byte goes with EOI
  u8 eos;    // the input end-of-string
};

struct ModelRead {
  std::string got;
  u32 status;
  bool at_count = false;  // it stopped at its count (or at the take-control before it)
};

// What one read of at most cap bytes returns, from position pos of the
// message, which it advances past every byte the read takes.
ModelRead Model(const Message& m, std::size_t* pos, u32 cap, Reader reader, bool atn_mode) {
  ModelRead r{"", 0};
  while (*pos < m.bytes.size()) {
    const u8 c = static_cast<u8>(m.bytes[(*pos)++]);
    const bool eoi = m.end && *pos == m.bytes.size();
    if (reader == Reader::kRarray) {
      r.got += static_cast<char>(c);
      if (eoi) r.status = GPBUS_STATUS_END;
      r.at_count = !eoi && r.got.size() == cap;
      if (eoi || r.got.size() == cap) return r;
      continue;
    }
    const bool last_place = r.got.size() + 1 == cap;
    // The chip's end-of-string detection is on during an enter.
    const bool end = eoi || (reader == Reader::kEnter && c == m.eos);
    const bool control_taken = reader == Reader::kEnter && atn_mode && (end || last_place);
    if (c == m.eos) {
      if (c != kCr && c != kLf) r.got += static_cast<char>(c);
      return r;
    }
    if (!(c == kCr && m.eos == kLf)) r.got += static_cast<char>(c);
    r.at_count = !end && (r.got.size() == cap || control_taken);
    if (end || r.got.size() == cap || control_taken) return r;
  }
  r.status = GPBUS_STATUS_TIMEOUT;  // the message ran out first
  return r;
}

sim::BenchLayout OneBoard(const std::string& kind) { return OneBoardBench(kind, 32); }

class ReadAtCountTest : public BenchTest {
 protected:
  void StartOn(const std::string& kind) {
    device.reset();
    Start(OneBoard(kind));
    ieee488_settimeout(kTimeoutMs);
    device = std::make_unique<sim::ScriptedDevice>(&bench->bus(), "device", kDevice);
  }
  void TearDown() override {
    device.reset();
    BenchTest::TearDown();
  }

  // One read of at most cap bytes: the bytes stored and the status.
  ModelRead Read(Reader reader, u32 cap) {
    std::vector<char> buffer(cap + 1, '\x7F');
    u32 count = 0xDEAD, status = 0xDEAD, result = 0;
    switch (reader) {
      case Reader::kEnter:
        result = ieee488_enter(buffer.data(), cap, &count, kDevice, &status);
        break;
      case Reader::kReceive:
        result = ieee488_receive(buffer.data(), cap, &count, &status);
        break;
      case Reader::kRarray:
        result = ieee488_rarray(reinterpret_cast<u8*>(buffer.data()), cap, &count, &status);
        break;
    }
    EXPECT_EQ(result, status);
    if (count > cap) return {"count beyond the buffer", status};
    return {std::string(buffer.data(), count), status};
  }

  std::unique_ptr<sim::ScriptedDevice> device;
};

std::string Shown(const std::string& bytes) {
  std::ostringstream out;
  for (char ch : bytes) {
    const u8 c = static_cast<u8>(ch);
    if (c == kCr) {
      out << "\\r";
    } else if (c == kLf) {
      out << "\\n";
    } else {
      out << ch;
    }
  }
  return out.str();
}

TEST_F(ReadAtCountTest, TwoReadsTakeEveryByteOnceInOrder) {
  const std::vector<Message> messages = {
      {"ABCDEFGH", true, kLf},       {"ABCDEFGH", false, kLf},    {"1.23\r\n", true, kLf},
      {"1.23\r\n", false, kLf},      {"A\rB\rCD\r\n", true, kLf}, {"12,34\r", true, kCr},
      {"AB;CD;EF", true, ';'},       {"AB;CD;EF", false, ';'},    {"XY\r\nZ", true, kLf},
  };
  int runs = 0;
  for (const char* kind : {"plain", "fifo", "extended"}) {
    StartOn(kind);
    for (Reader reader : {Reader::kEnter, Reader::kReceive, Reader::kRarray}) {
      for (bool atn_mode : {false, true}) {
        if (reader != Reader::kEnter && atn_mode) continue;  // only enter has attention modes
        ieee488_setatnmode(atn_mode ? 1 : 0);
        for (const Message& m : messages) {
          const u32 length = static_cast<u32>(m.bytes.size());
          for (u32 k : {1u, 2u, length - 1, length}) {
            std::ostringstream what;
            what << kind << ", " << Name(reader) << ", attention mode " << atn_mode << ": '" << Shown(m.bytes)
                 << "'" << (m.end ? " with END" : "") << ", end-of-string " << static_cast<int>(m.eos)
                 << ", first read of " << k;
            SCOPED_TRACE(what.str());
            ieee488_setinputEOS(m.eos);
            if (reader != Reader::kEnter) Transmit("UNL UNT MLA TALK 5");
            device->Respond(m.bytes, m.end);
            std::size_t pos = 0;
            const ModelRead first = Model(m, &pos, k, reader, atn_mode);
            const std::size_t taken_first = pos;
            const ModelRead rest = Model(m, &pos, 100, reader, atn_mode);
            const ModelRead got_first = Read(reader, k);
            if (first.at_count) {
              EXPECT_EQ(device->sent_count(), taken_first) << "the next byte stays with the device";
            }
            const ModelRead got_rest = Read(reader, 100);
            EXPECT_EQ(Shown(got_first.got), Shown(first.got));
            EXPECT_EQ(got_first.status, first.status);
            EXPECT_EQ(Shown(got_rest.got), Shown(rest.got));
            EXPECT_EQ(got_rest.status, rest.status);
            if (pos == m.bytes.size()) {
              EXPECT_EQ(device->sent_count(), pos) << "every byte left the device once";
            }
            Transmit("UNT UNL");
            // Whatever a failed case left behind does not reach the next.
            device.reset();
            device = std::make_unique<sim::ScriptedDevice>(&bench->bus(), "device", kDevice);
            if (HasFailure()) return;
            ++runs;
          }
        }
      }
    }
    EXPECT_TRUE(bench->Unhandled().empty()) << bench->Unhandled().front();
  }
  EXPECT_GT(runs, 0);
}

// A receive that stops at its count, then an enter for the rest: the enter
// takes the bus back without losing the byte the receive held off.
TEST_F(ReadAtCountTest, AnEnterAfterAReceiveAtItsCountGetsTheRest) {
  StartOn("plain");
  Transmit("UNL UNT MLA TALK 5");
  device->Respond("ABCDEFGH", true);
  EXPECT_EQ(Read(Reader::kReceive, 3).got, "ABC");
  EXPECT_EQ(Read(Reader::kEnter, 100).got, "DEFGH");
  EXPECT_EQ(device->sent_count(), 8u);
}

// An instrument's answer read in two pieces, in both attention modes.
TEST_F(ReadAtCountTest, AnIdentificationInTwoPieces) {
  sim::BenchLayout layout = OneBoard("plain");
  layout.instruments.push_back({"meter", 5, {}, 0});
  for (u8 mode : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Start(layout);
    ieee488_setatnmode(mode);
    u32 status = 0xDEAD;
    ASSERT_EQ(ieee488_send(5, "*IDN?", 5, &status), 0u);
    EXPECT_EQ(Read(Reader::kEnter, 10).got, "GPBUS SIM,");
    const ModelRead rest = Read(Reader::kEnter, 100);
    EXPECT_EQ(rest.got, "DMM 100,SIM05,1.0");
    EXPECT_EQ(rest.status, 0u);
  }
}

// The serial poll takes control before it reads the status byte: a device
// that would send its status byte again sends it once per poll, and the
// request is withdrawn by the first.
TEST_F(ReadAtCountTest, ASerialPollTakesOneStatusByte) {
  StartOn("plain");
  device->SetStatusByte(0x01);
  device->RequestService(true);
  u8 poll = 0;
  u32 status = 0xDEAD;
  bench->bus().ClearTrace();
  EXPECT_EQ(ieee488_spoll(kDevice, &poll, &status), 0u);
  EXPECT_EQ(poll, 0x41);
  EXPECT_EQ(ieee488_spoll(kDevice, &poll, &status), 0u);
  EXPECT_EQ(poll, 0x01) << "the request went with the first poll";
  const std::string trace = bench->Trace();
  std::size_t data_bytes = 0;
  for (std::size_t at = trace.find("DAB "); at != std::string::npos; at = trace.find("DAB ", at + 1)) ++data_bytes;
  EXPECT_EQ(data_bytes, 2u) << trace;
}

}  // namespace
}  // namespace gpbus::test
