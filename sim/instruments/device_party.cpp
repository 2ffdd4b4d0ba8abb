#include "instruments/device_party.h"

#include "bus/multiline.h"

namespace gpbus::sim {

DeviceParty::DeviceParty(Bus* bus, std::string name, int primary, int secondary)
    : bus_(bus), name_(std::move(name)), primary_(primary), secondary_(secondary) {
  bus_->Attach(this);
}

DeviceParty::~DeviceParty() { bus_->Detach(this); }

bool DeviceParty::HasAddress(int primary, int secondary) const {
  return primary == primary_ && secondary == secondary_;
}

void DeviceParty::RequestService(bool on) {
  service_request_ = on;
  bus_->UpdateSrq();  // the SRQ line follows at once
  bus_->Service();
}

void DeviceParty::ConfigureParallelPoll(int line, bool sense) {
  ppoll_line_ = line;
  ppoll_sense_ = sense;
}

u8 DeviceParty::ParallelPollResponse() const {
  if (ppoll_line_ < 0 || IndividualStatus() != ppoll_sense_) return 0;
  return static_cast<u8>(1u << ppoll_line_);
}

bool DeviceParty::Accept(const BusByte& byte) {
  if (byte.atn) {
    OnCommand(byte.value & 0x7F);
    return true;
  }
  if (!listener_) return true;  // not offered to non-listeners
  if (!ReadyForData()) return false;
  OnData(byte.value, byte.eoi);
  return true;
}

void DeviceParty::OnCommand(u8 c) {
  const bool primary_group = IsPrimaryCommand(c);
  if (primary_group && c != kPpc) after_ppc_ = false;
  if (IsListenAddress(c) || c == kUnl) {
    listen_primary_ = false;
    if (c == kUnl) {
      listener_ = false;
    } else if ((c & kAddressMask) == primary_) {
      if (secondary_ < 0) {
        listener_ = true;
        talker_ = false;  // talker and listener exclude each other
        if (bus_->ren()) remote_ = true;
      } else {
        listen_primary_ = true;
      }
    }
    talk_primary_ = false;
    return;
  }
  if (IsTalkAddress(c) || c == kUnt) {
    talk_primary_ = false;
    listen_primary_ = false;
    if (c != kUnt && (c & kAddressMask) == primary_) {
      if (secondary_ < 0) {
        talker_ = true;
        listener_ = false;
      } else {
        talk_primary_ = true;
      }
    } else {
      talker_ = false;  // UNT, or another device's talk address
    }
    offered_status_ = false;
    return;
  }
  if (IsSecondary(c)) {
    if (after_ppc_ && listener_) {
      if (c >= kPpd) {
        ppoll_line_ = -1;
      } else {
        ppoll_line_ = c & 0x07;
        ppoll_sense_ = (c & 0x08) != 0;
      }
      return;
    }
    const bool mine = (c & kAddressMask) == secondary_;
    if (listen_primary_ && mine) {
      listener_ = true;
      talker_ = false;
      if (bus_->ren()) remote_ = true;
    }
    if (talk_primary_) {
      talker_ = mine;
      if (mine) listener_ = false;
    }
    listen_primary_ = false;
    talk_primary_ = false;
    return;
  }
  listen_primary_ = false;
  talk_primary_ = false;
  switch (c) {
    case kGtl:
      if (listener_) remote_ = false;
      break;
    case kSdc:
      if (listener_) {
        ++clears_;
        ClearOutput();
        OnDeviceClear();
      }
      break;
    case kDcl:
      ++clears_;
      ClearOutput();
      OnDeviceClear();
      break;
    case kPpc:
      after_ppc_ = listener_;
      break;
    case kPpu:
      ppoll_line_ = -1;
      break;
    case kGet:
      if (listener_) {
        ++triggers_;
        OnTriggerMessage();
        OnTrigger();
      }
      break;
    case kLlo:
      if (bus_->ren()) lockout_ = true;
      break;
    case kSpe:
      serial_poll_ = true;
      break;
    case kSpd:
      serial_poll_ = false;
      break;
    default:
      break;
  }
}

bool DeviceParty::NextOutput(BusByte* byte) {
  if (!talker_) return false;
  if (serial_poll_) {
    byte->value = static_cast<u8>((StatusByte() & ~0x40) | (service_request_ ? 0x40 : 0));
    byte->eoi = false;
    offered_status_ = true;
    return true;
  }
  offered_status_ = false;
  if (output_.empty() || !ReadyToTalk()) return false;
  byte->value = output_.front().value;
  byte->eoi = output_.front().eoi;
  return true;
}

void DeviceParty::OutputDone(bool taken) {
  if (offered_status_) {
    // A controller read the status byte: the request is withdrawn.
    offered_status_ = false;
    if (taken && service_request_) {
      service_request_ = false;
      bus_->UpdateSrq();
    }
    if (taken) OnStatusPolled();
    return;
  }
  if (taken && !output_.empty()) {
    output_.pop_front();
    OnOutputSent();
  }
}

void DeviceParty::OnIfc() {
  listener_ = talker_ = false;
  listen_primary_ = talk_primary_ = false;
  after_ppc_ = false;
  serial_poll_ = false;
}

void DeviceParty::OnRen(bool on) {
  if (!on) {
    remote_ = false;
    lockout_ = false;
  }
}

void DeviceParty::QueueOutput(const std::string& bytes, bool eoi_on_last) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    output_.push_back({static_cast<u8>(bytes[i]), eoi_on_last && i + 1 == bytes.size()});
  }
  bus_->Service();
}

}  // namespace gpbus::sim
