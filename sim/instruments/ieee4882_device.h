// The IEEE 488.2 message layer every simulated instrument shares: program
// messages and their endings, message units and arbitrary blocks, the
// output queue with MAV, the status byte, the standard event status
// register and the common commands. Models add their own headers through
// Execute and their own behaviour through the other hooks.
//
// Input: bytes gather into a program message that ends with LF, LF with
// EOI, or EOI on any byte. Units are separated by ';' (outside quoted
// strings and blocks); headers are case-insensitive and a query ends its
// header with '?'. A definite block #<n><length><bytes> may hold any byte,
// LF and ';' included; an indefinite block #0<bytes> runs to LF with EOI.
//
// A message is carried out at the bus service after its last byte (never
// from inside the handshake, so that the answer can go on the bus). The
// answers to its queries are joined with ';' into one response message
// that ends with LF sent with EOI. A command error ends the message; the
// answers made before it are still sent.
//
// Query errors (QYE in the standard event register): a query is
// interrupted when the first byte of the next program message arrives
// while its response is still waiting (or still to be made), or GET
// arrives then (IEEE 488.2 counts GET as interrupting too): the response
// is dropped. A read is unterminated when the device becomes the active
// talker (addressed to talk, ATN released, not serial-polled) with nothing
// to say.
//
// Parallel poll: ist, the status the device answers with, comes from the
// parallel poll enable register as IEEE 488.2 defines it: ist = (status
// byte with MSS) AND *PRE is nonzero. *PRE takes 0 to 65535, *PRE? reads
// it; *RST and *CLS leave it as it is. A device whose *PRE is 0 answers a
// poll configured for sense 0.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "instruments/device_party.h"

namespace gpbus::sim {

// How a program message ended.
enum class MessageEnd { kLf, kEoi, kLfEoi };
// "LF", "EOI" or "LF with EOI".
const char* MessageEndName(MessageEnd end);

// How the device ends its response messages on the bus: 488.2's LF with
// EOI, or one of the endings instruments are found to use: LF without EOI
// (a device that never sends EOI), EOI on the last byte without LF, CR LF
// with EOI on the LF, CR LF without EOI.
enum class ResponseEnd { kLfEoi, kLf, kEoi, kCrLfEoi, kCrLf };
// The bench file's names: "lf+eoi", "lf", "eoi", "crlf+eoi", "crlf";
// false for any other.
bool ParseResponseEnd(const std::string& name, ResponseEnd* end);
const char* ResponseEndName(ResponseEnd end);

// One program message as received, for tests and bench reports.
struct ReceivedMessage {
  std::string text;  // the bytes, without the LF that ended it
  MessageEnd end = MessageEnd::kLfEoi;
  // "*IDN?" ended by LF with EOI (long messages shortened).
  std::string Describe() const;
};

// One message unit of a program message.
struct ProgramUnit {
  std::string header;    // upper case, without the '?'
  bool query = false;
  std::string argument;  // the text after the header outside any block, trimmed
  bool has_block = false;
  std::string block;     // the bytes of an arbitrary block argument
};

// The outcome of one message unit.
struct Reply {
  u8 error = 0;      // the event register bit to set (CME, EXE, DDE); 0: carried out
  std::string text;  // a query's response unit

  static Reply Ok(std::string text = {}) { return Reply{0, std::move(text)}; }
  static Reply Error(u8 event_bit) { return Reply{event_bit, {}}; }
};

// The *IDN? fields after the maker.
struct Identity {
  std::string model;
  std::string serial;
  std::string firmware;
};

// The serial number a simulated instrument reports unless given one:
// SIM05, or SIM0503 with secondary address 3.
std::string SerialFor(int primary, int secondary);

// Bytes as one printable line: \n, \r, \t, \\, \" and \xHH for the rest.
std::string EscapeText(const std::string& bytes);
// A decimal number as 488.2 sends it: sign, digits, point, exponent; false
// for anything else (no hexadecimal, no infinity).
bool ParseDecimal(const std::string& text, double* value);
// +1.234500E+00: six decimals, signed, an exponent of at least two digits.
std::string FormatReal(double value);
// #<n><length><bytes>.
std::string DefiniteBlock(const std::string& bytes);
// True when header (upper case, optionally led by ':') names pattern, whose
// keywords are separated by ':' and give their short form in capitals:
// "MEASure:VOLTage:DC" matches MEAS:VOLT:DC and MEASURE:VOLTAGE:DC.
bool HeaderIs(const std::string& header, const char* pattern);

class Ieee4882Device : public DeviceParty {
 public:
  // Status byte.
  static constexpr u8 kMav = 0x10;
  static constexpr u8 kEsb = 0x20;
  static constexpr u8 kMss = 0x40;  // RQS in a serial poll
  // Standard event status register.
  static constexpr u8 kPon = 0x80;
  static constexpr u8 kUrq = 0x40;
  static constexpr u8 kCme = 0x20;
  static constexpr u8 kExe = 0x10;
  static constexpr u8 kDde = 0x08;
  static constexpr u8 kQye = 0x04;
  static constexpr u8 kRqc = 0x02;
  static constexpr u8 kOpc = 0x01;

  static constexpr std::size_t kMessageLogLimit = 100;  // messages kept; the oldest go first
  static constexpr const char* kMaker = "GPBUS SIM";

  // PON is set: construction is power-on.
  Ieee4882Device(Bus* bus, std::string name, int primary, int secondary, Identity identity);

  const Identity& identity() const { return identity_; }
  ResponseEnd response_end() const { return response_end_; }
  void set_response_end(ResponseEnd end) { response_end_ = end; }
  // Ends every response with eos (in place of its LF; may be empty) and
  // sends EOI with the last byte when eoi is set: the habits of devices
  // outside the five named endings.
  void set_response_framing(std::string eos, bool eoi);
  virtual std::string IdentityText() const;  // the *IDN? answer

  // The status byte as a serial poll would give it, without RQS.
  u8 status_byte() const { return StatusByte(); }
  u8 event_status() const { return esr_; }
  u8 event_enable() const { return ese_; }
  u8 service_enable() const { return sre_; }
  u16 parallel_poll_enable() const { return pre_; }

  // The program messages received, oldest first, with how each ended.
  const std::deque<ReceivedMessage>& messages() const { return messages_; }
  // The response bytes queued and not yet taken by a controller.
  const std::string& pending_output() const { return pending_output_; }

  // Several lines on the instrument's state, for bench reports.
  std::string Report() const;

  // ---- Party
  void Tick() override;

 protected:
  // ---- DeviceParty
  void OnData(u8 value, bool eoi) override;
  void OnDeviceClear() override;
  void OnTriggerMessage() override;
  u8 StatusByte() const override;
  void OnOutputSent() override;
  bool IndividualStatus() const override;

  // ---- hooks for models
  // A unit whose header does not start with '*'; the default is a command
  // error (unknown header).
  virtual Reply Execute(const ProgramUnit& unit);
  // *RST: the model's settings back to their starting values.
  virtual void ResetSettings() {}
  // A finished response message, LF included; the default queues it at once.
  virtual void SendResponse(const std::string& message) { QueueResponse(message); }
  // A response made and not yet read (queued or still to come).
  virtual bool ResponsePending() const { return OutputWaiting(); }
  // Drops whatever the model holds of a response (device clear, or a query
  // interrupted); the output queue is cleared by the caller.
  virtual void DiscardResponse() {}
  // One line on the model's own state for Report; empty for none.
  virtual std::string ModelState() const { return {}; }

  // Queues a response message (its LF included) with the device's ending.
  void QueueResponse(const std::string& message);
  void SetEvent(u8 bits) { esr_ = static_cast<u8>(esr_ | bits); }
  // The service request enable mask as at power-on (*SRE changes it later).
  void set_service_enable(u8 mask) { sre_ = static_cast<u8>(mask & ~kMss); }

 private:
  enum class Input { kText, kQuote, kHash, kLength, kDefinite, kIndefinite };

  // An ended message waiting to be carried out; interrupted when the next
  // one began before it ran, so that its response is dropped.
  struct Ended {
    std::string text;
    bool interrupted = false;
  };

  void BeginMessage();
  void EndMessage(MessageEnd end);
  void RunMessage(const Ended& message);
  Reply ExecuteCommon(const ProgramUnit& unit);
  // The status byte with MSS, as *STB? reads it.
  u8 StatusWithSummary() const;
  void DropResponse();
  void UpdateServiceRequest();

  Identity identity_;
  ResponseEnd response_end_ = ResponseEnd::kLfEoi;
  bool framed_ = false;  // set_response_framing given: eos_ and eoi_ end responses
  std::string eos_;
  bool eoi_ = true;
  u8 esr_ = kPon;
  u8 ese_ = 0;
  u8 sre_ = 0;
  u16 pre_ = 0;
  bool summary_ = false;  // (status byte AND *SRE) was nonzero at the last look
  bool talking_ = false;  // the active talker at the last look

  // Reception.
  Input state_ = Input::kText;
  char quote_ = 0;
  int length_digits_ = 0;  // digits of a definite block's length still to come
  std::size_t block_left_ = 0;
  std::string input_;
  bool message_begun_ = false;  // a byte of the message now arriving has come
  std::deque<Ended> ready_;

  std::deque<ReceivedMessage> messages_;
  std::string pending_output_;
};

}  // namespace gpbus::sim
