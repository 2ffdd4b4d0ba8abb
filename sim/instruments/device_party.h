// What every simulated instrument does on the bus by IEEE 488.1: answer to
// its primary (and secondary) address as listener and talker, remote and
// local with REN, LLO and GTL, device clear (DCL, SDC), trigger (GET),
// serial poll (SPE/SPD, the status byte with RQS, the request withdrawn
// once polled) and parallel poll (PPC with PPE/PPD, PPU). Models derive
// from it and give the message layer through the hooks.
#pragma once

#include <deque>
#include <string>

#include "bus/bus.h"

namespace gpbus::sim {

class DeviceParty : public Party {
 public:
  DeviceParty(Bus* bus, std::string name, int primary, int secondary = -1);
  ~DeviceParty() override;

  std::string Name() const override { return name_; }
  int primary() const { return primary_; }
  int secondary() const { return secondary_; }

  // ---- Party
  bool ListenerActive() const override { return listener_; }
  bool Accept(const BusByte& byte) override;
  bool TalkerActive() const override { return talker_; }
  bool NextOutput(BusByte* byte) override;
  void OutputDone(bool taken) override;
  void OutputCancelled() override {}
  void OnIfc() override;
  void OnRen(bool on) override;
  bool RequestingService() const override { return service_request_; }
  u8 ParallelPollResponse() const override;
  bool HasAddress(int primary, int secondary) const override;

  // ---- state, for tests and reports
  bool listener() const { return listener_; }
  bool talker() const { return talker_; }
  bool remote() const { return remote_; }
  bool lockout() const { return lockout_; }
  int trigger_count() const { return triggers_; }
  int clear_count() const { return clears_; }
  bool OutputWaiting() const { return !output_.empty(); }

  // Sets or withdraws the service request (SRQ on the bus).
  void RequestService(bool on);
  // Configures the parallel-poll response locally (line 0-7, sense), or
  // unconfigures it with line -1.
  void ConfigureParallelPoll(int line, bool sense);

 protected:
  Bus* bus() const { return bus_; }
  u64 NowUs() const { return bus_->NowUs(); }

  // Hooks for the message layer.
  virtual bool ReadyForData() { return true; }  // false holds a data byte off
  virtual bool ReadyToTalk() { return true; }   // false holds the next response byte back
  virtual void OnData(u8 value, bool eoi) = 0;  // a data byte received as listener
  virtual void OnDeviceClear() {}               // DCL, or SDC while listener
  virtual void OnTrigger() {}                   // GET while listener
  virtual void OnTriggerMessage() {}            // GET while listener, before OnTrigger
  virtual u8 StatusByte() const = 0;            // bit 6 is set by this class
  // ist of the parallel poll; here the device's own service request.
  virtual bool IndividualStatus() const { return service_request_; }
  virtual void OnOutputSent() {}                // a queued response byte was taken
  virtual void OnStatusPolled() {}              // a controller took the serial-poll status byte

  // SPE seen: as talker the device sends its status byte.
  bool serial_poll_mode() const { return serial_poll_; }

  // Queues response bytes; the last goes with EOI when eoi_on_last.
  void QueueOutput(const std::string& bytes, bool eoi_on_last);
  void ClearOutput() { output_.clear(); }

 private:
  void OnCommand(u8 command);

  Bus* bus_;
  std::string name_;
  int primary_;
  int secondary_;

  bool listener_ = false;
  bool talker_ = false;
  bool listen_primary_ = false;  // own listen address seen, waiting for the secondary
  bool talk_primary_ = false;
  bool after_ppc_ = false;       // PPC seen while listener: PPE/PPD follow
  bool serial_poll_ = false;     // SPE seen: the talker sends the status byte
  bool remote_ = false;
  bool lockout_ = false;
  bool service_request_ = false;
  int ppoll_line_ = -1;
  bool ppoll_sense_ = true;
  int triggers_ = 0;
  int clears_ = 0;

  struct OutByte {
    u8 value;
    bool eoi;
  };
  std::deque<OutByte> output_;
  bool offered_status_ = false;
};

}  // namespace gpbus::sim
