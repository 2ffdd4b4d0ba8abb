// The library calls of each core operation, on the calling thread's
// current board (a board worker's own), through the exported interface.
//
// An operation that addresses a device and then moves its bytes makes
// several library calls. The board's worker runs one call of this process's
// links at a time, so no other link comes between them, and holds the board
// across them (gpbus_hold_board), so no other program's call does either.
//
// io_timeout bounds the whole operation, and an abort ends it: the bytes
// move in chunks, each sized to take about kChunkMs at the pace the last one
// went (and no longer than the time left), each with the library's time-out
// set to the time left; between two chunks the deadline and the abort are
// looked at. A write on a plain board goes byte by byte instead, so that
// its count is exact when it is cut (PlainWrite). A read that stops at its
// count, a chunk's or the whole read's, leaves the next byte with the
// device: the library holds it off and lets it come with the next read or
// a take-control.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gateway.h"
#include "gpbuslib.h"

namespace gpbus::vxi11 {
namespace {

// Registers of the controller chip as ieee488_inp and ieee488_outp reach them.
constexpr uint16_t kRegDataOut = 0x00;        // write
constexpr uint16_t kRegInterrupt1 = 0x01;     // read; reading clears it
constexpr u32 kIsr1ByteOut = 0x02;            // the chip has sent its byte and takes the next
constexpr u32 kIsr1NoListener = 0x04;         // a byte went out with no listener
constexpr uint16_t kRegAddressStatus = 0x04;  // read
constexpr u32 kAdsrTalker = 0x02;
constexpr u32 kAdsrListener = 0x04;
constexpr u32 kAdsrControllerInCharge = 0x80;
constexpr uint16_t kRegAuxMode = 0x05;      // write
constexpr uint16_t kRegAddress0 = 0x06;     // read: the own address; write: sets it
constexpr u32 kAddressMask = 0x1F;
constexpr uint16_t kRegAddress1 = 0x07;     // read: bit 7 the last byte came with EOI
constexpr u32 kAdr1Eoi = 0x80;
constexpr uint16_t kRegEndOfString = 0x07;  // write
// Auxiliary register A: normal hand-shake; the hold-off after a byte with
// END; the end on the end-of-string byte, compared on eight bits. And the
// command that ends a held hand-shake.
constexpr int kAuxRegA = 0x80;
constexpr int kAuxAHoldOffOnEnd = 0x02;
constexpr int kAuxAEndOnEos = 0x04 | 0x10;
constexpr int kAuxFinishHandshake = 0x03;
constexpr int kAuxSendEoi = 0x06;  // END with the next byte written
// Command bytes: unlisten, untalk, and the bases of the listen, talk and
// secondary addresses.
constexpr u8 kUnlisten = 0x3F;
constexpr u8 kUntalk = 0x5F;
constexpr u8 kListenBase = 0x20;
constexpr u8 kTalkBase = 0x40;
constexpr u8 kSecondaryBase = 0x60;
// GTL as a plain command byte: the keyword would also clear REN.
constexpr const char* kGoToLocalByte = "CMD 1";
// The library's shortest time-out; a running wait cut short by an abort ends after it.
constexpr u32 kShortestMs = 2;
constexpr u32 kCutWaitMs = kShortestMs;
// A byte the chip still holds when a write on a plain board stops may go
// this much longer before the board takes the bus back.
constexpr u32 kHeldByteMs = kShortestMs;
// Chunks: the first (a write's small: its pace is not known, and an abort
// that comes during it may cut it), then each about kChunkMs long at the
// last one's pace, at most four times the bytes of the last.
constexpr u32 kFirstReadChunk = 256;
constexpr u32 kFirstWriteChunk = 16;
constexpr double kChunkMs = 50;
constexpr u32 kMaxChunk = 1u << 20;
// The wait for a board another program holds goes in slices this long, so
// that an abort ends it.
constexpr u32 kHoldSliceMs = 100;

bool Aborted(const BusCall& call) { return call.aborted != nullptr && call.aborted->load(); }

// Milliseconds until the call's deadline (0: passed).
u32 LeftMs(const BusCall& call) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call.deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<u32>(std::min<long long>(left, 0x7FFFFFFF));
}

// The library's time-out for the next library call: the time left. False
// when the call must stop first (passed or aborted, with its error set).
// The abort is looked at after the time-out is set, which would undo a cut.
bool TimeLeft(BusCall& call, u32 most_ms = 0xFFFFFFFF) {
  const u32 left = LeftMs(call);
  ieee488_settimeout(std::clamp(left, kShortestMs, std::max(most_ms, kShortestMs)));
  if (Aborted(call)) {
    call.error = kErrAbort;
    return false;
  }
  if (left == 0) {
    call.error = kErrIoTimeout;
    return false;
  }
  return true;
}

// The protocol's error for a library status word (END is no error).
i32 ErrorOf(const BusCall& call, u32 status) {
  status &= ~GPBUS_STATUS_END;
  if (status == 0) return kErrNone;
  if (Aborted(call)) return kErrAbort;
  if (status & GPBUS_STATUS_TIMEOUT) return kErrIoTimeout;
  return kErrIo;
}

// The pace of a transfer's chunks.
struct Pace {
  u32 chunk;                // the next chunk, before the time left shortens it
  double bytes_per_ms = 0;  // of the last chunk; 0: not known yet
};

// The next chunk of a transfer with remaining bytes to go and left_ms
// until its deadline: even but for the last, so that a FIFO board moves it
// whole through its FIFO.
u32 NextChunk(const Pace& pace, u32 remaining, u32 left_ms) {
  u64 n = pace.chunk;
  if (pace.bytes_per_ms > 0) n = std::min<u64>(n, static_cast<u64>(pace.bytes_per_ms * left_ms));
  n = std::clamp<u64>(n, 2, remaining);
  if (n < remaining) n &= ~u64{1};
  return static_cast<u32>(n);
}

// Tells when the chunk of n bytes starting now should end at the pace.
void ChunkStarts(BusCall& call, const Pace& pace, u32 n) {
  std::int64_t due = 0;
  if (pace.bytes_per_ms > 0) {
    const auto at = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(n / pace.bytes_per_ms * 1000));
    due = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  std::atomic_ref<std::int64_t>(call.chunk_due_ns).store(due);
}

void ChunkMoved(Pace& pace, u32 bytes, Clock::duration took) {
  if (bytes == 0) return;
  const double ms = std::max(std::chrono::duration<double, std::milli>(took).count(), 0.01);
  pace.bytes_per_ms = bytes / ms;
  const u64 at_pace = static_cast<u64>(pace.bytes_per_ms * kChunkMs);
  pace.chunk = static_cast<u32>(std::clamp<u64>(at_pace, 2, std::min<u64>(u64{bytes} * 4, kMaxChunk)));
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

// The board moves blocks through an engine of its own: the FIFO chip's or
// the extension's.
bool BlockEngine() {
  return ieee488_feature(GPBUS_FEATURE_FIFO_CHIP) != 0 || ieee488_feature(GPBUS_FEATURE_EXTENDED_MODE) != 0;
}

// Addresses the link's device to listen while the board talks, or to talk
// while the board listens: UNL, the device's address, the board's own (a
// talk address unaddresses every other talker, so no UNT is sent). On a
// native board as command bytes, with the board's own address as its chip
// holds it (a third of the requests of the transmit text); on a foreign
// board through the transmit keywords, whose library knows its own address.
u32 AddressDevice(const Target& t, bool device_listens) {
  if (!Native()) return TransmitFor(t, device_listens ? "UNL LISTEN %s MTA" : "UNL TALK %s MLA");
  const u8 own = static_cast<u8>(ieee488_inp(kRegAddress0) & kAddressMask);
  u8 bytes[4];
  u32 n = 0;
  bytes[n++] = kUnlisten;
  bytes[n++] = static_cast<u8>((device_listens ? kListenBase : kTalkBase) | t.primary);
  if (t.secondary >= 0) bytes[n++] = static_cast<u8>(kSecondaryBase | t.secondary);
  bytes[n++] = static_cast<u8>((device_listens ? kTalkBase : kListenBase) | own);
  uint32_t status = 0;
  return ieee488_commands(bytes, n, &status);
}

// Untalks and unlistens the bus after a read.
void Unaddress() {
  if (!Native()) {
    Transmit("UNT UNL");
    return;
  }
  static const u8 bytes[] = {kUntalk, kUnlisten};
  uint32_t status = 0;
  ieee488_commands(bytes, sizeof bytes, &status);
}

bool MustStop(const BusCall& call) { return Aborted(call) || Clock::now() >= call.deadline; }

// True, with the call's error, once the call must stop: aborted or past its deadline.
bool Stopped(BusCall& call) {
  if (!MustStop(call)) return false;
  call.error = Aborted(call) ? kErrAbort : kErrIoTimeout;
  return true;
}

// What ended the wait for a byte written to the chip.
enum class ByteWait { kTaken, kFailed, kStopped };

// Waits until the chip shows the byte it was given gone (byte out), or
// gone to no listener, or the board no longer the talker (which a port
// driver that is gone reads as well); once the call stops, the byte gets
// kHeldByteMs more to go.
ByteWait AwaitByte(BusCall& call) {
  Clock::time_point stop_at{};
  for (;;) {
    const u32 s1 = ieee488_inp(kRegInterrupt1);
    if (s1 & kIsr1NoListener) return ByteWait::kFailed;
    if (s1 & kIsr1ByteOut) return ByteWait::kTaken;
    if ((ieee488_inp(kRegAddressStatus) & kAdsrTalker) == 0) return ByteWait::kFailed;
    if (stop_at == Clock::time_point{}) {
      if (MustStop(call)) stop_at = Clock::now() + std::chrono::milliseconds(kHeldByteMs);
    } else if (Clock::now() >= stop_at) {
      return ByteWait::kStopped;
    }
  }
}

// Whether the byte the chip still held when the write stopped went: the
// board takes control, which keeps a byte its listener has not taken off
// the bus for good (with NRFD held no DAV was sent, and under ATN the
// byte is never offered as data), and the status the take-control reads,
// gathered in IEEE488_FLAGS, shows whether it went before that. (A board
// that passed control away cannot take the bus back: its byte counts as
// not gone.)
bool HeldByteWent(int b) {
  IEEE488_FLAGS[b] = static_cast<uint16_t>(IEEE488_FLAGS[b] & ~(kIsr1ByteOut | kIsr1NoListener));
  ieee488_settimeout(kShortestMs);
  uint32_t status = 0;
  ieee488_atn(1, &status);
  return (IEEE488_FLAGS[b] & (kIsr1ByteOut | kIsr1NoListener)) == kIsr1ByteOut;
}

// A plain board's bytes one by one through the chip's registers, as the
// library's block transmit sends them there (one write of the data-out
// register, then the status read until byte out: the same requests), so
// that the count is each byte the chip showed gone. A cut chunk of the
// block transmit fails whole, without telling how many of its bytes went,
// and leaves its current byte in the chip, where the device may take it
// later: a resend from the count answered would repeat those bytes. Here
// the deadline and the abort are looked at between two polls, and the byte
// the chip holds when the call stops goes within kHeldByteMs or never.
void PlainWrite(BusCall& call) {
  uint32_t status = 0;
  // ATN released (a board that is not controller in charge has none to release).
  const u32 standby = ieee488_atn(0, &status) & ~GPBUS_STATUS_NOT_CONTROLLER;
  if (standby != 0) {
    call.error = ErrorOf(call, standby);
    return;
  }
  if ((ieee488_inp(kRegAddressStatus) & kAdsrTalker) == 0) {
    call.error = kErrIo;
    return;
  }
  while (call.sent < call.in_size && !Stopped(call)) {
    if (call.end && call.sent + 1 == call.in_size) ieee488_outp(kRegAuxMode, kAuxSendEoi);
    ieee488_outp(kRegDataOut, call.in[call.sent]);
    switch (AwaitByte(call)) {
      case ByteWait::kTaken:
        ++call.sent;
        break;
      case ByteWait::kFailed:
        call.error = ErrorOf(call, GPBUS_STATUS_TIMEOUT);  // as the block transmit fails there
        return;
      case ByteWait::kStopped:
        if (HeldByteWent(call.target.board)) ++call.sent;
        Stopped(call);
        return;
    }
  }
}

// The bytes in chunks of block transmits, on a board with a block engine or
// driven through a foreign library.
void BlockWrite(BusCall& call) {
  Pace pace{kFirstWriteChunk};
  while (call.sent < call.in_size && TimeLeft(call)) {
    const u32 n = NextChunk(pace, call.in_size - call.sent, LeftMs(call));
    const bool last = call.sent + n == call.in_size;
    uint32_t status = 0;
    ChunkStarts(call, pace, n);
    const auto start = Clock::now();
    const u32 result = ieee488_tarray(call.in + call.sent, n, last && call.end ? 1 : 0, &status);
    ChunkMoved(pace, n, Clock::now() - start);
    // A chunk that failed counts none of its bytes: the block transmit
    // does not tell how many of them went.
    call.error = ErrorOf(call, result);
    if (call.error != kErrNone) return;
    call.sent += n;
  }
}

void Write(BusCall& call) {
  if (call.in_size == 0) return;
  if (!call.target.board_link()) {
    ieee488_ren(1);
    call.ren_on = true;
    const u32 addressed = AddressDevice(call.target, true);
    if (addressed != 0) {
      call.error = ErrorOf(call, addressed);
      return;
    }
  }
  if (Native() && !BlockEngine()) {
    PlainWrite(call);
  } else {
    BlockWrite(call);
  }
}

// Auxiliary register A for a read: the chip's end-of-string detection on
// with the termination character, else off (so that what another program
// left set ends no read), and the hand-shake held off after END when asked.
void ReadMode(int term_char, bool hold_on_end) {
  ieee488_outp(kRegAuxMode, kAuxRegA | (term_char >= 0 ? kAuxAEndOnEos : 0) | (hold_on_end ? kAuxAHoldOffOnEnd : 0));
}

// Reads into call.out in chunks of block receives, ended by END, the
// termination character (the chip ends the block on it, the end-of-string
// byte set through auxiliary register A), the count, the deadline or an
// abort.
//
// What ends the read must leave the byte after it with the device. At the
// count the block receive holds it off. At END the FIFO board's and the
// extension's engines take control as the block ends, with the option
// IEEE488_RARRTCSE; the plain board's receive would take control before
// each byte with it (a wait of its own for every byte), so there the chip
// holds the hand-shake off after the byte with END (auxiliary register A,
// set again before each chunk, as the receive sets the register at its
// count), and the hand-shake is finished once the device is untalked, when
// it keeps its next byte. On a foreign board the option is what ends the
// read at the end-of-string.
void Read(BusCall& call) {
  if (call.out_capacity == 0) {
    call.reason = call.requested == 0 ? kReasonCount : 0;  // moves nothing
    return;
  }
  const bool device = !call.target.board_link();
  if (device) {
    const u32 addressed = AddressDevice(call.target, false);
    if (addressed != 0) {
      call.error = ErrorOf(call, addressed);
      return;
    }
  }
  const int b = call.target.board;
  const bool eos = call.term_char >= 0;
  const bool native = Native();
  const bool engine = BlockEngine();
  const bool hold_on_end = native && !engine;
  const uint16_t tcse = IEEE488_RARRTCSE[b];
  IEEE488_RARRTCSE[b] = (native && engine) || (!native && eos) ? 1 : 0;
  if (eos) ieee488_outp(kRegEndOfString, call.term_char);
  u32 got = 0;
  u32 result = 0;
  Pace pace{kFirstReadChunk};
  while (got < call.out_capacity && TimeLeft(call)) {
    const u32 n = NextChunk(pace, call.out_capacity - got, LeftMs(call));
    uint32_t status = 0;
    uint32_t stored = 0;
    if (got == 0 || hold_on_end) ReadMode(call.term_char, hold_on_end);
    ChunkStarts(call, pace, n);
    const auto start = Clock::now();
    result = ieee488_rarray(call.out + got, n, &stored, &status);
    ChunkMoved(pace, stored, Clock::now() - start);
    got += std::min<u32>(stored, n);
    call.error = ErrorOf(call, result);
    if (call.error != kErrNone || (result & GPBUS_STATUS_END) != 0) break;
    // The character as a chunk's last byte: the FIFO board's block receive
    // takes that byte by itself and tells END only for EOI.
    if (eos && stored == n && call.out[got - 1] == static_cast<u8>(call.term_char)) break;
    if (stored < n) break;  // a foreign read that stopped at the end-of-string
  }
  const bool ends_with_char = eos && got > 0 && call.out[got - 1] == static_cast<u8>(call.term_char);
  // The chip ends on the character as on EOI: its address register 1 tells whether EOI came too.
  const bool end = (result & GPBUS_STATUS_END) != 0;
  const bool eoi = end && (!ends_with_char || (native && (ieee488_inp(kRegAddress1) & kAdr1Eoi) != 0));
  IEEE488_RARRTCSE[b] = tcse;
  // A board link leaves the bus as its client set it: its talker's next
  // byte comes into the chip, where the next read takes it.
  if (device) Unaddress();
  if (hold_on_end && end) ieee488_outp(kRegAuxMode, kAuxFinishHandshake);
  if (hold_on_end || eos) ReadMode(-1, false);
  call.out_size = got;
  if (call.error != kErrNone) return;
  if (eoi) call.reason |= kReasonEnd;
  if (ends_with_char) call.reason |= kReasonChar;
  if (got == call.requested) call.reason |= kReasonCount;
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

// The command's data as it came: what ATN, REN, pass control and the bus
// address answer.
void Echo(BusCall& call) {
  const u32 n = std::min(call.in_size, call.out_capacity);
  std::memcpy(call.out, call.in, n);
  call.out_size = n;
}

// What the board can tell of its bus; -1 for a question it cannot answer
// (NDAC: no board here reads the hand-shake lines back).
int BusStatus(const BusCall& call, int which) {
  const bool native = Native();
  const u32 adsr = ieee488_inp(kRegAddressStatus);
  switch (which) {
    case kStatusRemote: return call.ren_on ? 1 : 0;  // REN is driven, never read back
    case kStatusSrq: return ieee488_srq();
    case kStatusSystemController: return 1;
    case kStatusControllerInCharge: return (adsr & kAdsrControllerInCharge) ? 1 : 0;
    case kStatusTalker: return (adsr & kAdsrTalker) ? 1 : 0;
    case kStatusListener: return (adsr & kAdsrListener) ? 1 : 0;
    case kStatusBusAddress: return native ? static_cast<int>(ieee488_inp(kRegAddress0) & kAddressMask) : -1;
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
      if (call.error == kErrNone) Echo(call);  // the bytes sent, as the protocol answers
      return;
    case kCmdBusStatus: {
      if (!DataValue(call, &value) || value < kStatusRemote || value > kStatusBusAddress || call.out_capacity < 2) {
        break;
      }
      const int answer = BusStatus(call, value);
      if (answer < 0) {
        call.error = kErrNotSupported;
        return;
      }
      PutShort(call, answer);
      return;
    }
    case kCmdAtn:
      if (!DataValue(call, &value)) break;
      call.error = ErrorOf(call, ieee488_atn(value != 0 ? 1 : 0, &status));
      if (call.error == kErrNone) Echo(call);
      return;
    case kCmdRen:
      if (!DataValue(call, &value)) break;
      ieee488_ren(value != 0 ? 1 : 0);
      call.ren_on = value != 0;
      Echo(call);
      return;
    case kCmdPassControl: {
      if (!DataValue(call, &value) || value < 0 || value > kMaxAddress) break;
      char text[64];
      std::snprintf(text, sizeof text, "UNL TALK %d TCT", static_cast<int>(value));
      call.error = ErrorOf(call, Transmit(text));
      if (call.error == kErrNone) Echo(call);
      return;
    }
    case kCmdBusAddress:
      if (!DataValue(call, &value) || value < 0 || value > kMaxAddress) break;
      if (!Native()) {
        call.error = kErrNotSupported;  // a foreign board's address is its library's
        return;
      }
      ieee488_outp(kRegAddress0, value);
      Echo(call);
      return;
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
  call.srq_asserted = ieee488_srq() != 0;
  if (!call.srq_asserted || !call.poll_devices) return;
  for (int i = 0; i < call.poll_count; ++i) {
    uint8_t poll = 0;
    uint32_t status = 0;
    if (ieee488_spoll(call.poll_address[i], &poll, &status) == 0 && (poll & 0x40)) {
      call.poll_answer[i] = poll;
    }
  }
}

// The operation's library calls, with the board held; the time-out of a
// single library call is the time left.
void RunHeld(BusCall& call) {
  const Target& t = call.target;
  const bool device = !t.board_link();
  uint32_t status = 0;
  if (call.op == BusOp::kWrite) return Write(call);
  if (call.op == BusOp::kRead) return Read(call);
  if (!TimeLeft(call)) return;
  switch (call.op) {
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
      call.error = ErrorOf(call, device ? TransmitFor(t, "UNL LISTEN %s GET UNL") : Transmit("GET"));
      break;
    case BusOp::kClear:
      call.error = ErrorOf(call, device ? TransmitFor(t, "UNL LISTEN %s SDC UNL") : Transmit("DCL"));
      break;
    case BusOp::kRemote:
      ieee488_ren(1);
      call.ren_on = true;
      if (device) call.error = ErrorOf(call, TransmitFor(t, "UNL LISTEN %s UNL"));
      break;
    case BusOp::kLocal:
      if (device) {
        char format[64];
        std::snprintf(format, sizeof format, "UNL LISTEN %%s %s UNL", kGoToLocalByte);
        call.error = ErrorOf(call, TransmitFor(t, format));
      } else {
        ieee488_ren(0);
        call.ren_on = false;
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
    default: break;
  }
}

// Takes the board, waiting for another program that holds it in slices,
// so that an abort ends the wait; false with the call's error when not.
bool HoldBoard(BusCall& call) {
  for (;;) {
    if (!TimeLeft(call, kHoldSliceMs)) return false;
    if (gpbus_hold_board(call.target.board, 1) == 0) return true;
    if (Aborted(call)) {
      call.error = kErrAbort;
      return false;
    }
    if (LeftMs(call) == 0) {
      call.error = kErrIoTimeout;  // another program kept the board
      return false;
    }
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
  // A time-out of 0 still gives the library's least.
  const auto least = Clock::now() + std::chrono::milliseconds(kShortestMs);
  if (call.deadline == Clock::time_point{}) call.deadline = Clock::now() + std::chrono::milliseconds(call.io_timeout_ms);
  call.deadline = std::max(call.deadline, least);
  if (!HoldBoard(call)) return;
  RunHeld(call);
  gpbus_hold_board(call.target.board, 0);
}

void CutLibraryWait() { ieee488_settimeout(kCutWaitMs); }

}  // namespace gpbus::vxi11
