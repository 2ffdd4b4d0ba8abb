// The controller chip with the uPD7210 register set, register by register:
// eight read and eight write registers, interrupt status latched and
// cleared by reading, the controller, talker and listener functions, the
// serial and parallel poll, the auxiliary commands and registers A, B and
// E (end-of-string handling, hand-shake hold-off), taking part on the bus
// as any other party.
//
// Addressing: in address mode 1 the chip answers to address 0 (major) and
// address 1 (minor), each unless its talker or listener is disabled; the
// address status shows in MJMN which one matched last. Control passes with
// TCT: sent by this chip after another device's talk address, control goes
// when ATN is released; received after this chip's own talk address, the
// chip becomes controller in charge and takes ATN when the other
// controller releases it.
//
// SRQI latches the condition "controller in charge and SRQ true" as it
// becomes true: an SRQ edge while controller, or becoming controller (IFC
// sent, control received) while SRQ is already held.
//
// Go to standby given while a command byte is still in its hand-shake
// releases ATN only once every acceptor has taken that byte.
//
// Take control asynchronously from standby asserts ATN at once, but the
// chip is controller active (CO, a command written goes out) only after
// IEEE 488.1's T7, the time the talker is given to see ATN; a command
// written before that waits for it and is recorded in unhandled().
//
// A parallel poll lasts IEEE 488.1's execution time (2 us) before the
// command pass-through register takes the answer; a read before that is
// recorded.
//
// The data-out register is one latch: a write before "byte out" (the byte
// in it not yet taken off the bus, or not yet offered) replaces the waiting
// byte, which never reaches the bus, and is recorded in unhandled().
//
// Whatever the chip does not model (an immediate command, a register
// target with no register, extended addressing, ...) is recorded in
// unhandled(), one readable line each.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "access_log.h"
#include "bus/bus.h"
#include "chip7210/registers.h"

namespace gpbus::sim {


class Chip7210 final : public Party {
 public:
  Chip7210(Bus* bus, std::string name);
  ~Chip7210() override;

  // Register access, reg 0 to 7 (chip::ReadRegister, chip::WriteRegister).
  u8 Read(u8 reg);
  void Write(u8 reg, u8 value);

  // The board's system-controller setting (the driver's controller request).
  void SetSystemController(bool on) { system_controller_ = on; }

  // The chip's DMA requests, on which a FIFO board's transfer logic moves
  // bytes: output, the chip takes the next data byte now; input, a data
  // byte waits unread in the data-in register. Neither touches a register.
  bool OutputRequest() const;
  bool InputRequest() const { return !reset_ && dir_full_; }
  // The byte in the data-in register came with END.
  bool InputEnded() const { return last_end_; }
  // A data byte went out with no listener, and interrupt status 1 was not read since.
  bool OutputError() const { return (isr1_ & chip::kErr) != 0; }

  // ---- Party
  std::string Name() const override { return name_; }
  bool ListenerActive() const override { return !reset_ && la_; }
  bool Accept(const BusByte& byte) override;
  bool TalkerActive() const override { return !reset_ && ta_ && spms_ && !cic_; }
  bool NextOutput(BusByte* byte) override;
  void OutputDone(bool taken) override;
  void OutputCancelled() override;
  void OutputCollided() override { collided_ = true; }
  void OnIfc() override;
  void OnRen(bool on) override;
  bool RequestingService() const override { return !reset_ && rsv_; }
  void OnSrq(bool on) override;
  u8 ParallelPollResponse() const override;
  bool HasAddress(int primary, int secondary) const override;
  void Tick() override;

  // ---- the board's side: DMA cycles and a hand-shake hold, for a board
  // whose own engine moves the data bytes (the extended board)
  // Output: true while the chip can take a data byte at once (talker, ATN
  // released, nothing in hand). DmaWrite hands it one, as a write of the
  // data-out register does; with eoi the byte goes with EOI.
  bool DmaOutReady() const { return OutputRequest(); }
  void DmaWrite(u8 value, bool eoi);
  // The chip holds an output byte, in hand or offered on the bus; OnBus:
  // offered and not yet taken by every listener (DAV).
  bool OutputHeld() const { return cdor_full_ || sending_ == Sending::kData; }
  bool OutputOnBus() const { return sending_ == Sending::kData; }
  // Input: true while a received data byte waits in the data-in register.
  // DmaRead takes it as a read of that register does (the hand-shake is
  // released) and clears DI and END, whose news goes with the byte: *end
  // says whether it came with END.
  bool DmaInReady() const { return dir_full_; }
  u8 DmaRead(bool* end);
  // While on, the board holds the hand-shake: no data byte is taken, the
  // talker waits, whatever the chip's own hand-shake mode.
  void HoldHandshake(bool on) { board_hold_ = on; }
  // Told of each command byte the chip takes from another controller,
  // before the chip acts on it: a board engine in the hand-shake sees it too.
  void WatchCommands(std::function<void(u8)> watcher) { command_watcher_ = std::move(watcher); }

  // ---- state, for tests and reports
  bool controller() const { return cic_; }
  bool talker() const { return ta_; }
  bool listener() const { return la_; }
  bool in_reset() const { return reset_; }
  // Chip reset commands (auxiliary 0x02) given since the chip was made.
  u32 resets() const { return resets_; }
  u8 own_address() const { return adr0_ & chip::kAddressBits; }
  u8 clock_mhz() const { return clock_mhz_; }
  std::string Report() const;
  // What the model met and does not handle, one line each.
  const std::vector<std::string>& unhandled() const { return unhandled_.lines(); }
  // Writes that reached no register of this chip and that a plain chip
  // ignores (the FIFO variant's commands of the bring-up probe).
  const std::vector<std::string>& unmapped() const { return unmapped_.lines(); }

 private:
  enum class Sending { kNone, kCommand, kData, kStatusByte };

  enum class Match { kNone, kMajor, kMinor };

  void Auxiliary(u8 value);
  void Immediate(u8 command);
  void SetAddressMode(u8 value);
  void Reset();
  void InterfaceToIdle();
  void TakeControl();
  void GoToStandby();
  void BecomeController();
  void SeeCommand(u8 command, bool own);
  // Which of the chip's addresses an address byte names, for the talker
  // (disable bit kDt) or the listener (kDl).
  Match MatchAddress(u8 command, u8 disable_bit) const;
  void TrySend();
  void ReleaseHandshake();
  bool EosMatch(u8 value) const;
  bool Addressable() const { return (admr_ & chip::kAddressModeMask) != chip::kModeNone; }
  bool Standby() const { return cic_ && !atn_driven_; }
  // Controller active: ATN held and T7 over since a take control from standby.
  bool Active() const { return cic_ && atn_driven_ && bus_->NowUs() >= active_at_us_; }
  // Latches DO and CO on the edges of their conditions.
  void UpdateEvents();
  void Unhandled(const std::string& what);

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
  u32 resets_ = 0;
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
  bool control_on_end_ = false;   // tcse: take control after a byte that carries END
  bool take_control_now_ = false;
  bool other_talker_ = false;     // as controller, another device was addressed to talk
  bool control_passed_ = false;   // TCT sent to it: control goes with the next standby
  bool receive_control_ = false;  // TCT received as talker: take control when ATN falls
  bool minor_matched_ = false;    // MJMN
  bool collided_ = false;         // the byte being sent collided; it never completes
  bool dir_full_ = false;         // a data byte waits in DIR, not yet read
  bool board_hold_ = false;       // the board holds the hand-shake (HoldHandshake)
  bool remote_ = false;
  bool sending_ifc_ = false;
  // A parallel poll (execute parallel poll) whose answer is not yet taken.
  static constexpr u64 kParallelPollUs = 2;  // IEEE 488.1 T6, parallel poll execution
  static constexpr u64 kTakeControlUs = 1;  // IEEE 488.1 T7 (at least 500 ns), at the bench's microsecond
  u64 active_at_us_ = 0;                     // take control asynchronously: controller active from then on
  bool poll_running_ = false;
  bool standby_pending_ = false;  // go to standby asked while a command byte is in its hand-shake
  u64 poll_start_us_ = 0;
  Sending sending_ = Sending::kNone;
  bool prev_do_ = false;
  bool prev_co_ = false;
  std::function<void(u8)> command_watcher_;
  AccessLog unhandled_;
  AccessLog unmapped_;
};

}  // namespace gpbus::sim
