// The library calls of each core operation, on the calling thread's
// current board (a board worker's own), through the exported interface.
//
// An operation that addresses a device and then moves its bytes makes
// several library calls. The board's worker runs one call of this process's
// links at a time, so no other link comes between them, and holds the board
// across them (gpbus_hold_board), so no other program's call does either.
#include <cstdio>
#include <cstring>

#include "gateway.h"
#include "gpbuslib.h"

namespace gpbus::vxi11 {
namespace {

// The controller chip's address status register as ieee488_inp reads it.
constexpr uint16_t kRegAddressStatus = 0x04;
constexpr u32 kAdsrTalker = 0x02;
constexpr u32 kAdsrListener = 0x04;
constexpr u32 kAdsrControllerInCharge = 0x80;
// The board's own address: the one the library brings a board up with.
constexpr int kOwnAddress = 21;
// GTL as a plain command byte: the keyword would also clear REN.
constexpr const char* kGoToLocalByte = "CMD 1";
// A running wait cut short by an abort ends after this.
constexpr u32 kCutWaitMs = 2;

bool Aborted(const BusCall& call) { return call.aborted != nullptr && call.aborted->load(); }

// The protocol's error for a library status word (END is no error).
i32 ErrorOf(const BusCall& call, u32 status) {
  status &= ~GPBUS_STATUS_END;
  if (status == 0) return kErrNone;
  if (Aborted(call)) return kErrAbort;
  if (status & GPBUS_STATUS_TIMEOUT) return kErrIoTimeout;
  return kErrIo;
}

// The words that name the link's device in a transmit text.
void DeviceWords(const Target& t, char* words, size_t size) {
  if (t.secondary < 0) {
    std::snprintf(words, size, "%d", t.primary);
  } else {
    std::snprintf(words, size, "%d SEC %d", t.primary, t.secondary);
  }
}

u32 Transmit(const char* text) {
  uint32_t status = 0;
  return ieee488_transmit(text, static_cast<uint32_t>(std::strlen(text)), &status);
}

// Runs format with the device's words in place of %s.
u32 TransmitFor(const Target& t, const char* format) {
  char words[32];
  char text[128];
  DeviceWords(t, words, sizeof words);
  std::snprintf(text, sizeof text, format, words);
  return Transmit(text);
}

int LibraryAddress(const Target& t) { return t.secondary < 0 ? t.primary : t.primary * 100 + t.secondary; }

bool Native() { return ieee488_feature(GPBUS_FEATURE_FOREIGN_BOARD) < 0; }

void Write(BusCall& call) {
  if (call.in_size == 0) return;
  if (!call.target.board_link()) {
    const u32 addressed = TransmitFor(call.target, "REN UNL UNT LISTEN %s MTA");
    if (addressed != 0) {
      call.error = ErrorOf(call, addressed);
      return;
    }
  }
  if (Aborted(call)) {
    call.error = kErrAbort;
    return;
  }
  uint32_t status = 0;
  const u32 result = ieee488_tarray(call.in, call.in_size, call.end ? 1 : 0, &status);
  call.error = ErrorOf(call, result);
  if (call.error == kErrNone) call.sent = call.in_size;
}

// Reads into call.out: as a block (ended by END or the count) or, with a
// termination character, a byte at a time so that the read stops right
// after it and the device keeps what follows.
void Read(BusCall& call) {
  const bool device = !call.target.board_link();
  if (device) {
    const u32 addressed = TransmitFor(call.target, "UNL UNT TALK %s MLA");
    if (addressed != 0) {
      call.error = ErrorOf(call, addressed);
      return;
    }
  }
  const int b = call.target.board;
  // On a native board, take control before the last byte leaves the chip,
  // so a read that ends at its count leaves the next byte with the device
  // (on a foreign board the option would end the read at the end-of-string).
  const bool native = Native();
  const uint16_t tcse = IEEE488_RARRTCSE[b];
  if (native) IEEE488_RARRTCSE[b] = 1;
  u32 result = 0;
  u32 got = 0;
  if (call.term_char < 0) {
    uint32_t status = 0;
    uint32_t stored = 0;
    result = ieee488_rarray(call.out, call.out_capacity, &stored, &status);
    got = stored;
  } else {
    while (got < call.out_capacity && !Aborted(call)) {
      uint32_t status = 0;
      uint32_t stored = 0;
      result = ieee488_rarray(call.out + got, 1, &stored, &status);
      got += stored;
      if (stored == 0 || (result & ~GPBUS_STATUS_END) != 0) break;
      if ((result & GPBUS_STATUS_END) || call.out[got - 1] == static_cast<u8>(call.term_char)) break;
    }
  }
  if (native) IEEE488_RARRTCSE[b] = tcse;
  if (device) Transmit("UNT UNL");
  call.out_size = got;
  call.error = ErrorOf(call, result);
  if (call.error == kErrNone && Aborted(call)) call.error = kErrAbort;
  if (call.error != kErrNone) return;
  if (result & GPBUS_STATUS_END) call.reason |= kReasonEnd;
  if (call.term_char >= 0 && got > 0 && call.out[got - 1] == static_cast<u8>(call.term_char)) {
    call.reason |= kReasonChar;
  }
  if (got == call.out_capacity) call.reason |= kReasonCount;
}

// A value of the command's data: 2 or 4 bytes, in network order or the host's.
bool DataValue(const BusCall& call, i32* value) {
  if ((call.datasize != 2 && call.datasize != 4) || call.in_size < static_cast<u32>(call.datasize)) return false;
  u32 v = 0;
  for (int i = 0; i < call.datasize; ++i) {
    const int at = call.network_order ? i : call.datasize - 1 - i;
    v = (v << 8) | call.in[at];
  }
  *value = call.datasize == 2 ? static_cast<int16_t>(v) : static_cast<i32>(v);
  return true;
}

void PutShort(BusCall& call, int value) {
  const u8 hi = static_cast<u8>(value >> 8);
  const u8 lo = static_cast<u8>(value);
  call.out[0] = call.network_order ? hi : lo;
  call.out[1] = call.network_order ? lo : hi;
  call.out_size = 2;
}

int BusStatus(int which) {
  const u32 adsr = Native() ? ieee488_inp(kRegAddressStatus) : 0;
  switch (which) {
    case kStatusRemote: return 0;  // the library does not read the REN line back
    case kStatusSrq: return ieee488_srq();
    case kStatusNdac: return 0;
    case kStatusSystemController: return 1;
    case kStatusControllerInCharge: return (adsr & kAdsrControllerInCharge) ? 1 : 0;
    case kStatusTalker: return (adsr & kAdsrTalker) ? 1 : 0;
    case kStatusListener: return (adsr & kAdsrListener) ? 1 : 0;
    case kStatusBusAddress: return kOwnAddress;
    default: return -1;
  }
}

void Docmd(BusCall& call) {
  uint32_t status = 0;
  i32 value = 0;
  switch (call.cmd) {
    case kCmdSend:
      if (call.in_size == 0) return;
      call.error = ErrorOf(call, ieee488_commands(call.in, call.in_size, &status));
      if (call.error == kErrNone && call.out_capacity >= call.in_size) {
        std::memcpy(call.out, call.in, call.in_size);  // the bytes sent, as the protocol answers
        call.out_size = call.in_size;
      }
      return;
    case kCmdBusStatus: {
      const int answer = DataValue(call, &value) ? BusStatus(value) : -1;
      if (answer < 0 || call.out_capacity < 2) {
        call.error = kErrParameter;
        return;
      }
      PutShort(call, answer);
      return;
    }
    case kCmdAtn:
      if (!DataValue(call, &value)) break;
      call.error = ErrorOf(call, ieee488_atn(value != 0 ? 1 : 0, &status));
      if (call.out_capacity >= 2) PutShort(call, value != 0);
      return;
    case kCmdRen:
      if (!DataValue(call, &value)) break;
      ieee488_ren(value != 0 ? 1 : 0);
      if (call.out_capacity >= 2) PutShort(call, value != 0);
      return;
    case kCmdPassControl: {
      if (!DataValue(call, &value) || value < 0 || value > kMaxAddress) break;
      char text[64];
      std::snprintf(text, sizeof text, "UNL UNT TALK %d TCT", static_cast<int>(value));
      call.error = ErrorOf(call, Transmit(text));
      return;
    }
    case kCmdIfc:
      call.error = ErrorOf(call, Transmit("IFC"));
      return;
    default:
      call.error = kErrNotSupported;
      return;
  }
  call.error = kErrParameter;
}

void SrqCheck(BusCall& call) {
  for (int i = 0; i < call.poll_count; ++i) call.poll_answer[i] = -1;
  if (ieee488_srq() == 0) return;
  for (int i = 0; i < call.poll_count; ++i) {
    uint8_t poll = 0;
    uint32_t status = 0;
    if (ieee488_spoll(call.poll_address[i], &poll, &status) == 0 && (poll & 0x40)) {
      call.poll_answer[i] = poll;
    }
  }
}

// The operation's library calls, with the board held.
void RunHeld(BusCall& call) {
  const Target& t = call.target;
  const bool device = !t.board_link();
  uint32_t status = 0;
  switch (call.op) {
    case BusOp::kWrite: Write(call); break;
    case BusOp::kRead: Read(call); break;
    case BusOp::kReadStb: {
      if (!device) {
        call.error = kErrNotSupported;
        break;
      }
      uint8_t poll = 0;
      call.error = ErrorOf(call, ieee488_spoll(LibraryAddress(t), &poll, &status));
      call.stb = poll;
      break;
    }
    case BusOp::kTrigger:
      call.error = ErrorOf(call, device ? TransmitFor(t, "UNL UNT LISTEN %s GET UNL") : Transmit("GET"));
      break;
    case BusOp::kClear:
      call.error = ErrorOf(call, device ? TransmitFor(t, "UNL UNT LISTEN %s SDC UNL") : Transmit("DCL"));
      break;
    case BusOp::kRemote:
      ieee488_ren(1);
      if (device) call.error = ErrorOf(call, TransmitFor(t, "UNL LISTEN %s UNL"));
      break;
    case BusOp::kLocal:
      if (device) {
        char format[64];
        std::snprintf(format, sizeof format, "UNL LISTEN %%s %s UNL", kGoToLocalByte);
        call.error = ErrorOf(call, TransmitFor(t, format));
      } else {
        ieee488_ren(0);
      }
      break;
    case BusOp::kDocmd:
      if (device) {
        call.error = kErrNotSupported;
      } else {
        Docmd(call);
      }
      break;
    case BusOp::kSrqCheck: SrqCheck(call); break;
    case BusOp::kProbe: break;
  }
}

}  // namespace

void RunBusCall(BusCall& call) {
  call.error = kErrNone;
  call.out_size = 0;
  call.sent = 0;
  call.reason = 0;
  if (call.op == BusOp::kProbe) {
    call.error = ieee488_feature(GPBUS_FEATURE_BOARD) == call.target.board && ieee488_board_present() != 0
                     ? kErrNone
                     : kErrNotAccessible;
    return;
  }
  // Also the wait for the board's lock.
  ieee488_settimeout(call.io_timeout_ms < kCutWaitMs ? kCutWaitMs : call.io_timeout_ms);
  // An abort that came before the time-out was set would have been undone by it.
  if (Aborted(call)) {
    call.error = kErrAbort;
    return;
  }
  const int board = call.target.board;
  if (gpbus_hold_board(board, 1) != 0) {
    call.error = Aborted(call) ? kErrAbort : kErrIoTimeout;  // another program kept the board
    return;
  }
  RunHeld(call);
  gpbus_hold_board(board, 0);
}

void CutLibraryWait() { ieee488_settimeout(kCutWaitMs); }

}  // namespace gpbus::vxi11
