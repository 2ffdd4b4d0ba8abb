// A loop-back instrument: what it receives after a marker message comes
// back, byte for byte, the next time it is addressed to talk. Tests of a
// controller's reads and writes check exact bytes both ways with it: CR,
// LF, NUL and any other byte in the middle or at the end, with or without
// EOI on the last one.
//
//   loopback  *IDN? GPBUS SIM,LOOP 500,<serial>,1.0
//             The message LOOP (alone, ended by LF or EOI) makes the next
//             bytes the loop: every byte up to and including the first one
//             sent with EOI, never parsed. LOOP <n> (1 to 1048576) takes the
//             next n bytes instead, EOI or not. The loop is then the
//             device's response: sent exactly as taken, EOI on each byte
//             that came with EOI. Anything else is an ordinary
//             488.2 message (a new message drops an unread loop, as it drops
//             any response). LOOP:COUNT? answers the length of the last loop.
//
//             The words of PyVISA's message-based resource tests: RECEIVE
//             takes the next bytes, up to and including the first LF (EOI
//             or not, never parsed), and holds them; SEND makes them the
//             response, one message with EOI on its last byte. RCVSLOWSRQ
//             and SENDSLOWSRQ do the same, and SENDSLOWSRQ also requests
//             service: status byte bit 0, in the service request mask from
//             power-on (so no *SRE is needed), until a serial poll takes it.
//             A device clear drops a loop being taken and one held.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "instruments/ieee4882_device.h"

namespace gpbus::sim {

struct LoopbackSettings {
  std::string name = "loopback";
  std::string serial;
};

class LoopbackDevice final : public Ieee4882Device {
 public:
  static constexpr std::size_t kMaxLoop = 1u << 20;

  LoopbackDevice(Bus* bus, int primary, int secondary = -1, LoopbackSettings settings = {});

  // The status byte bit SENDSLOWSRQ sets.
  static constexpr u8 kRequestBit = 0x01;

  bool capturing() const { return capture_ != Capture::kOff; }

 protected:
  void OnData(u8 value, bool eoi) override;
  Reply Execute(const ProgramUnit& unit) override;
  void OnDeviceClear() override;
  u8 StatusByte() const override;
  void OnStatusPolled() override { requesting_ = false; }
  std::string ModelState() const override;

 private:
  enum class Capture { kOff, kToEoi, kCount, kToLf };
  // A marker is short; a longer message is none.
  static constexpr std::size_t kMarkerMax = 16;

  void Arm();
  void Finish();

  Capture capture_ = Capture::kOff;
  std::size_t left_ = 0;     // bytes still to take with kCount
  std::string message_;      // the message now arriving, while not capturing
  bool too_long_ = false;    // it has grown past any marker
  std::string loop_;         // the bytes taken so far
  std::vector<std::size_t> ends_;  // the bytes of loop_ that came with EOI
  std::size_t last_count_ = 0;
  std::string held_;         // taken after RECEIVE, waiting for SEND
  bool requesting_ = false;  // SENDSLOWSRQ's request, until polled
};

}  // namespace gpbus::sim
