// The controller chip with the uPD7210 register set, register by register:
// eight read and eight write registers, interrupt status latched and
// cleared by reading, the controller, talker and listener functions, the
// serial and parallel poll, the auxiliary commands and registers A, B and
// E (end-of-string handling, hand-shake hold-off), taking part on the bus
// as any other party.
#pragma once

#include <string>

#include "bus/bus.h"

namespace gpbus::sim {

namespace chip {
// Interrupt status 1.
constexpr u8 kDi = 0x01;
constexpr u8 kDo = 0x02;
constexpr u8 kErr = 0x04;
constexpr u8 kDec = 0x08;
constexpr u8 kEnd = 0x10;
constexpr u8 kDet = 0x20;
// Interrupt status 2.
constexpr u8 kAdsc = 0x01;
constexpr u8 kCo = 0x08;
constexpr u8 kRem = 0x10;
constexpr u8 kLok = 0x20;
constexpr u8 kSrqi = 0x40;
// Address status.
constexpr u8 kTa = 0x02;
constexpr u8 kLa = 0x04;
constexpr u8 kSpms = 0x20;
constexpr u8 kAtnReleased = 0x40;
constexpr u8 kCic = 0x80;
// Auxiliary register A.
constexpr u8 kAEos8Bit = 0x10;
constexpr u8 kAEosSendEnd = 0x08;
constexpr u8 kAEosEndInput = 0x04;
constexpr u8 kAHandshake = 0x03;
// Auxiliary register B: the parallel-poll status comes from the service request.
constexpr u8 kBIstFromRequest = 0x10;
// Parallel-poll register.
constexpr u8 kPpUnconfigured = 0x10;
constexpr u8 kPpSense = 0x08;
}  // namespace chip

class Chip7210 final : public Party {
 public:
  Chip7210(Bus* bus, std::string name);
  ~Chip7210() override;

  // Register access, reg 0 to 7.
  u8 Read(u8 reg);
  void Write(u8 reg, u8 value);

  // The board's system-controller setting (the driver's controller request).
  void SetSystemController(bool on) { system_controller_ = on; }

  // ---- Party
  std::string Name() const override { return name_; }
  bool ListenerActive() const override { return !reset_ && la_; }
  bool Accept(const BusByte& byte) override;
  bool TalkerActive() const override { return !reset_ && ta_ && spms_ && !cic_; }
  bool NextOutput(BusByte* byte) override;
  void OutputDone(bool taken) override;
  void OutputCancelled() override;
  void OnIfc() override;
  void OnRen(bool on) override;
  bool RequestingService() const override { return !reset_ && rsv_; }
  u8 ParallelPollResponse() const override;
  bool HasAddress(int primary, int secondary) const override;
  void Tick() override;

  // ---- state, for tests and reports
  bool controller() const { return cic_; }
  bool talker() const { return ta_; }
  bool listener() const { return la_; }
  bool in_reset() const { return reset_; }
  u8 own_address() const { return adr0_ & 0x1F; }
  u8 clock_mhz() const { return clock_mhz_; }
  std::string Report() const;

 private:
  enum class Sending { kNone, kCommand, kData, kStatusByte };

  void Auxiliary(u8 value);
  void Immediate(u8 command);
  void Reset();
  void TakeControl();
  void SeeCommand(u8 command, bool own);
  void TrySend();
  void ReleaseHandshake();
  bool EosMatch(u8 value) const;
  bool Addressable() const { return (admr_ & 0x03) != 0; }
  // Latches DO, CO and SRQI on the edges of their conditions.
  void UpdateEvents();

  Bus* bus_;
  std::string name_;

  // Registers.
  u8 dir_ = 0;
  u8 cdor_ = 0;
  bool cdor_full_ = false;
  u8 isr1_ = 0;
  u8 isr2_ = 0;
  u8 imr1_ = 0;
  u8 imr2_ = 0;
  u8 spmr_ = 0;
  u8 admr_ = 0;
  u8 adr0_ = 0;
  u8 adr1_ = 0;
  u8 eosr_ = 0;
  u8 cptr_ = 0;
  u8 aux_a_ = 0;
  u8 aux_b_ = 0;
  u8 aux_e_ = 0;
  u8 ppr_ = chip::kPpUnconfigured;
  u8 clock_mhz_ = 8;

  // Interface state.
  bool reset_ = true;  // held until the power-on command
  bool system_controller_ = true;
  bool cic_ = false;
  bool atn_driven_ = false;  // controller active: this chip holds ATN
  bool ta_ = false;
  bool la_ = false;
  bool spms_ = false;   // serial poll mode, as a device
  bool rsv_ = false;    // requesting service
  bool ist_ = false;    // parallel-poll status
  bool rfd_ = true;     // ready for the next data byte
  bool last_end_ = false;
  bool last_eoi_ = false;
  bool send_eoi_ = false;         // the next byte written goes with EOI
  bool control_on_end_ = false;   // take control after the byte that carries END
  bool take_control_now_ = false;
  bool control_passed_ = false;   // TCT sent: control goes with the next standby
  bool remote_ = false;
  bool sending_ifc_ = false;
  Sending sending_ = Sending::kNone;
  bool prev_do_ = false;
  bool prev_co_ = false;
  bool prev_srq_ = false;
};

}  // namespace gpbus::sim
