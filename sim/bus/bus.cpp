#include "bus/bus.h"

#include <algorithm>
#include <cstdio>

#include "bus/multiline.h"

namespace gpbus::sim {
namespace {

constexpr int kServiceRounds = 100000;      // bound on the moves of one service

// "41 'A' END" for a data byte, "3F UNL" for a command.
std::string ByteText(const BusByte& byte, bool after_ppc) {
  char text[48];
  if (byte.atn) {
    const std::string name = CommandName(byte.value, after_ppc);
    std::snprintf(text, sizeof text, "%02X%s%s", byte.value, name.empty() ? "" : " ", name.c_str());
  } else {
    const bool printable = byte.value >= 0x20 && byte.value < 0x7F && byte.value != '\'';
    char shown[8] = "";
    if (printable) std::snprintf(shown, sizeof shown, " '%c'", byte.value);
    std::snprintf(text, sizeof text, "%02X%s%s", byte.value, shown, byte.eoi ? " END" : "");
  }
  return text;
}

}  // namespace

bool Party::HasAddress(int, int) const { return false; }

void Bus::Attach(Party* party) {
  if (std::find(parties_.begin(), parties_.end(), party) == parties_.end()) parties_.push_back(party);
}

void Bus::Detach(Party* party) {
  parties_.erase(std::remove(parties_.begin(), parties_.end(), party), parties_.end());
  if (pending_.has && pending_.source == party) pending_ = PendingByte{};
  auto& taken = pending_.taken;
  taken.erase(std::remove(taken.begin(), taken.end(), party), taken.end());
}

void Bus::SetAtn(bool on) {
  if (on == atn_) return;
  atn_ = on;
  capture_.Line(VcdCapture::kAtn, on);
  if (on && pending_.has && !pending_.byte.atn) {
    Party* source = pending_.source;
    pending_ = PendingByte{};
    source->OutputCancelled();
  }
  Service();
}

void Bus::SetIfc(bool on) {
  if (on == ifc_) return;
  ifc_ = on;
  capture_.Line(VcdCapture::kIfc, on);
  if (on) {
    ifc_since_us_ = NowUs();
    pending_ = PendingByte{};
    after_ppc_ = false;
    for (Party* p : std::vector<Party*>(parties_)) p->OnIfc();
  } else {
    Note("IFC " + std::to_string(NowUs() - ifc_since_us_) + " us");
  }
}

void Bus::SetRen(bool on) {
  if (on == ren_) return;
  ren_ = on;
  capture_.Line(VcdCapture::kRen, on);
  Note(on ? "REN on" : "REN off");
  for (Party* p : std::vector<Party*>(parties_)) p->OnRen(on);
}

bool Bus::srq() const {
  for (const Party* p : parties_) {
    if (p->RequestingService()) return true;
  }
  return false;
}

u8 Bus::ParallelPoll() {
  u8 lines = 0;
  for (const Party* p : parties_) lines |= p->ParallelPollResponse();
  char text[24];
  capture_.ParallelPoll(lines);
  std::snprintf(text, sizeof text, "PPOLL %02X", lines);
  Note(text);
  return lines;
}

Bus::Transfer Bus::Offer(Party* source, u8 value, bool eoi) {
  if (pending_.has && pending_.source != source) {
    Collide(source, BusByte{value, eoi, atn_});
    Service();
    return Transfer::kCollision;
  }
  pending_ = PendingByte{};
  pending_.has = true;
  pending_.source = source;
  pending_.byte = BusByte{value, eoi, atn_};
  const bool done = TryDeliver();
  if (!done && pending_.has && pending_.source == source) capture_.HeldOff(value, eoi);
  Service();
  if (!done) return Transfer::kPending;
  return Transfer::kTaken;
}

// Neither byte goes anywhere; both sources learn that theirs failed.
void Bus::Collide(Party* source, const BusByte& byte) {
  Party* first = pending_.source;
  const BusByte pending = pending_.byte;
  pending_ = PendingByte{};
  capture_.Dropped();
  Note(std::string("COLLISION ") + (byte.atn ? "ATN " : "") + ByteText(pending, after_ppc_) + " / " +
       ByteText(byte, after_ppc_));
  first->OutputCollided();
  source->OutputCollided();
}

void Bus::Withdraw(Party* source) {
  if (pending_.has && pending_.source == source) {
    pending_ = PendingByte{};
    capture_.Dropped();
  }
}

bool Bus::AnyListener(const Party* except) const {
  for (const Party* p : parties_) {
    if (p != except && p->ListenerActive()) return true;
  }
  return false;
}

// Offers the pending byte to every acceptor that has not taken it yet; true
// when the byte is finished (taken by all, or no listener).
bool Bus::TryDeliver() {
  if (!pending_.has || delivering_) return false;
  const BusByte byte = pending_.byte;
  Party* source = pending_.source;
  std::vector<Party*> acceptors;
  for (Party* p : parties_) {
    if (p == source) continue;
    if (byte.atn || p->ListenerActive()) acceptors.push_back(p);
  }
  if (acceptors.empty() && pending_.taken.empty()) {
    Complete(false);
    return true;
  }
  bool all = true;
  delivering_ = true;  // an acceptor that services the bus must not get this byte again
  for (Party* p : acceptors) {
    if (std::find(pending_.taken.begin(), pending_.taken.end(), p) != pending_.taken.end()) continue;
    if (p->Accept(byte)) {
      pending_.taken.push_back(p);
    } else {
      all = false;
    }
  }
  delivering_ = false;
  if (!all) return false;
  Complete(true);
  return true;
}

void Bus::Complete(bool taken) {
  const BusByte byte = pending_.byte;
  Party* source = pending_.source;
  pending_ = PendingByte{};
  capture_.Byte(byte.value, byte.eoi, taken);
  TraceByte(byte, taken ? "" : " no listener");
  if (byte.atn && IsPrimaryCommand(byte.value)) after_ppc_ = (byte.value & 0x7F) == kPpc;
  source->OutputDone(taken);
}

void Bus::Service() {
  if (in_service_ || delivering_) return;  // a party serviced the bus from inside a service
  in_service_ = true;
  bool sourced = false;
  for (int round = 0; round < kServiceRounds; ++round) {
    // By index: a party may join the bus from inside its Tick.
    for (std::size_t i = 0; i < parties_.size(); ++i) parties_[i]->Tick();
    bool moved = false;
    if (pending_.has) {
      moved = TryDeliver();
    } else if (!atn_ && !sourced) {
      // A talker sends one byte a service, so one with nobody, or an endless
      // serial-poll reader, listening never runs away with the bus. Not
      // more when the clock has moved: on a real clock a slow build (a
      // sanitizer's) passes a microsecond in each round of its own, and a
      // talker to nobody would then take every round up to the bound, at
      // every register access.
      for (std::size_t i = 0; i < parties_.size(); ++i) {
        Party* p = parties_[i];
        BusByte byte;
        if (p->TalkerActive() && p->NextOutput(&byte)) {
          pending_ = PendingByte{};
          pending_.has = true;
          pending_.source = p;
          pending_.byte = BusByte{byte.value, byte.eoi, false};
          sourced = true;
          if (!TryDeliver() && pending_.has && pending_.source == p) capture_.HeldOff(byte.value, byte.eoi);
          moved = true;
          break;
        }
      }
    }
    if (!moved) break;
  }
  UpdateSrq();
  in_service_ = false;
}

void Bus::UpdateSrq() {
  const bool now = srq();
  if (now == srq_noted_) return;
  srq_noted_ = now;
  capture_.Line(VcdCapture::kSrq, now);
  Note(now ? "SRQ on" : "SRQ off");
  for (std::size_t i = 0; i < parties_.size(); ++i) parties_[i]->OnSrq(now);
}

void Bus::TraceByte(const BusByte& byte, const char* suffix) {
  Note((byte.atn ? "ATN " : "DAB ") + ByteText(byte, after_ppc_) + suffix);
}

void Bus::Note(const std::string& line) {
  trace_.push_back(line);
  if (trace_limit_ != 0 && trace_.size() > trace_limit_) trace_.pop_front();  // the oldest go first
}

std::string Bus::TraceText() const {
  std::string text;
  for (const std::string& line : trace_) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace gpbus::sim
