// One board of the simulated foreign GPIB library: a controller on its own
// simulated bus, doing what the library's calls ask, and keeping ibsta,
// iberr and ibcnt as a real driver does.
#pragma once

#include <string>
#include <vector>

#include "bus/bus.h"

namespace gpbus::sim {

// ibsta bits and iberr codes of the common GPIB driver interface.
namespace ib {
constexpr i32 kErr = 0x8000;
constexpr i32 kTimo = 0x4000;
constexpr i32 kEnd = 0x2000;
constexpr i32 kSrqi = 0x1000;
constexpr i32 kCmpl = 0x0100;
constexpr i32 kCic = 0x0020;
constexpr i32 kAtn = 0x0010;
constexpr i32 kTacs = 0x0008;
constexpr i32 kLacs = 0x0004;

constexpr i32 kEdvr = 0;  // system error
constexpr i32 kEcic = 1;  // not controller in charge
constexpr i32 kEnol = 2;  // no listener
constexpr i32 kEadr = 3;  // board not addressed correctly
constexpr i32 kEarg = 4;  // invalid argument
constexpr i32 kEsac = 5;  // not system controller
constexpr i32 kEabo = 6;  // aborted: time-out
constexpr i32 kEneb = 7;  // no such board

constexpr i32 kNoEnd = 0;      // Send: no END
constexpr i32 kLfEnd = 1;      // Send: LF appended with END
constexpr i32 kLastEnd = 2;    // Send: END with the last byte
constexpr i32 kStopEnd = 0x100;  // Receive: stop on END only
}  // namespace ib

// The result of one call: what goes into ibsta, iberr and ibcnt.
struct CallResult {
  i32 status = 0;  // error, time-out and END bits; the state bits are added
  i32 error = 0;
  i32 count = 0;
};

class ForeignBoard final : public Party {
 public:
  ForeignBoard(Bus* bus, int number);
  ~ForeignBoard() override;

  Bus& bus() const { return *bus_; }

  // ---- Party
  std::string Name() const override { return "foreign board " + std::to_string(number_); }
  bool ListenerActive() const override { return listener_; }
  bool Accept(const BusByte& byte) override;
  bool TalkerActive() const override { return false; }  // it offers its bytes itself
  void OutputDone(bool taken) override;
  void OnIfc() override;
  bool RequestingService() const override { return (status_byte_ & 0x40) != 0; }
  bool HasAddress(int primary, int secondary) const override;

  // The state bits of ibsta: CIC, ATN, TACS, LACS and SRQI.
  i32 StateBits() const;

  // ---- calls
  CallResult SetPrimary(i32 address);
  CallResult RequestSystemControl(i32 on);
  CallResult SendIfc();
  CallResult Command(const u8* bytes, i32 count);
  CallResult ListenerPresent(i32 primary, i32 secondary, bool* present);
  CallResult SetTimeout(i32 code);
  CallResult Send(u16 address, const u8* bytes, i32 count, i32 end_mode);
  CallResult Receive(u16 address, u8* buffer, i32 size, i32 end_character);
  CallResult ReadStatusByte(u16 address, u8* status_byte);
  CallResult ParallelPoll(u8* response);
  CallResult ReceiveResponse(u8* buffer, i32 size, i32 end_character);
  CallResult SendData(const u8* bytes, i32 count, i32 end_mode);
  CallResult TestSrq(bool* asserted);
  CallResult TakeControl();
  CallResult GoToStandby();
  CallResult SetRen(i32 on);
  CallResult Ask(i32 option, i32* value);
  CallResult SetStatusByte(i32 value);
  CallResult Wait();

  i32 primary() const { return primary_; }

 private:
  enum class Out { kIdle, kPending, kTaken, kNoListener };

  u64 TimeoutUs() const;
  // Sends one byte as the bus stands and waits for it to be taken.
  CallResult SendByte(u8 value, bool eoi, i32 sent_so_far);
  CallResult SendCommands(const u8* bytes, i32 count);
  CallResult Address(u16 device, bool board_talks);
  CallResult Read(u8* buffer, i32 size, i32 end_character);
  void SeeOwnCommand(u8 command);

  Bus* bus_;
  int number_;
  i32 primary_ = 0;
  bool system_controller_ = false;
  bool cic_ = false;
  bool talker_ = false;
  bool listener_ = false;
  i32 timeout_code_ = 13;  // 10 s
  u8 status_byte_ = 0;
  Out out_ = Out::kIdle;

  // Input while a read is running.
  bool reading_ = false;
  std::vector<BusByte> input_;
  i32 input_limit_ = 0;
};

}  // namespace gpbus::sim
