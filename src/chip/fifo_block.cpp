#include "chip/fifo_block.h"

#include <algorithm>
#include <cstring>

#include "chip/controller_registers.h"
#include "chip/fifo_chip_registers.h"
#include "chip/primitives.h"
#include "frame/board_state.h"
#include "frame/shared_board.h"
#include "platform/platform.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

using namespace fifo_chip;

// Bytes a block write request carries at most (the record has room for 256).
constexpr u32 kWriteChunk = 32;
constexpr u32 kReadChunk = sizeof(FifoBlockRecord::data);

// Board b's FIFO chip: byte accesses at fixed offsets from its port_base.
struct FifoChip {
  u32 b;
  u16 base;

  explicit FifoChip(u32 board) : b(board), base(g_boards[board].port_base) {}
  u8 In(u16 offset) const { return PortIn8(b, PortAt(base, offset)); }
  void Out(u16 offset, u8 value) const { PortOut8(b, PortAt(base, offset), value); }

  // The counter counts up to 0 from minus count, least significant byte first.
  void LoadCounter(u32 count) const {
    const u32 minus = 0u - count;
    for (int i = 0; i < 4; ++i) Out(kCountBytes[i], static_cast<u8>(minus >> (8 * i)));
  }
};

bool EndReceived(u32 b) { return (IEEE488_FLAGS[b] & chip::R_ISR1_END_MASK) != 0; }

// Auxiliary register A with the application's end-of-string bits and a hand-shake mode.
u8 RegisterA(u32 b, u8 handshake) { return static_cast<u8>(chip::kAuxRegA | g_boards[b].eos_mode | handshake); }

// With IEEE488_RARRTCSE set, a controller in charge takes control as the
// block ends (before its last byte is read), and keeps listening.
void TakeControlAtBlockEnd(const FifoChip& c) {
  if (IEEE488_RARRTCSE[c.b] == 0 || (c.In(chip::A_ADSR) & chip::R_ADSR_CIC_MASK) == 0) return;
  c.Out(A_AUXMR, chip::kAuxTakeControlAsync);
  WaitOutput(c.b);
  c.Out(A_AUXMR, chip::kAuxListen);
}

// After the block's last byte: the hand-shake back to normal, that byte's
// held off, so that the talker keeps the next one for the next read.
void HoldLastByte(const FifoChip& c) {
  c.Out(A_AUXMR, RegisterA(c.b, chip::kHandshakeNormal));
  NoteInputHeldOff(c.b);
}

// The hand-shake back to normal, at AUXMR.
void NormalHandshake(const FifoChip& c) {
  c.Out(A_AUXMR, RegisterA(c.b, chip::kHandshakeNormal));
  c.Out(A_AUXMR, chip::kAuxFinishHandshake);
}

}  // namespace

u32 FifoBlockWrite(u32 b, const u8* data, u32 count, bool eoi) {
  const FifoChip c(b);
  // An odd block sends its first byte by programmed output, the even rest through the FIFO.
  if (count % 2 != 0) {
    if (count == 1 && eoi) c.Out(A_AUXMR, chip::kAuxSendEoi);
    c.Out(A_DATA, data[0]);
    ++data;
    --count;
    if (WaitOutput(b)) return g_boards[b].status;
    if (count == 0) return 0;
  }

  c.Out(A_AUXMR, kAuxPageIn);
  c.Out(A_BLOCK_MODE, R_BLOCK_MODE_FIFO_MASK);
  c.Out(A_BLOCK_COMMAND, kCommandResetFifo);
  c.LoadCounter(count);
  c.Out(A_BLOCK_MASK, 0x00);
  c.Out(A_BLOCK_MASK2, 0x00);
  c.In(A_BLOCK_STATUS);
  c.In(A_BLOCK_STATUS2);
  c.Out(A_BLOCK_CONFIG, kConfigTransmit);
  c.Out(A_BLOCK_COMMAND, kCommandGo);
  c.In(A_LAST_AUX);
  if (eoi) {
    c.Out(A_LAST_AUX, chip::kAuxSendEoi);
    c.Out(A_BLOCK_CONFIG, kConfigTransmit | R_BLOCK_CONFIG_END_ON_LAST_MASK);
  }

  // The driver moves the block into the FIFO; the time-out restarts
  // whenever it takes a byte, and, once the FIFO holds what is left,
  // whenever the chip's counter shows a byte gone to the listener: a slow
  // listener that takes every byte in time is no time-out.
  u32 status = 0;
  FifoBlockRecord record{};
  u32 start = platform::TickCount();
  u16 counted = 0;
  bool counter_read = false;
  for (;;) {
    const u32 offered = std::min(count, kWriteChunk);
    record.remaining = count;
    record.port = c.base;
    record.carry = 0;
    std::memcpy(record.data, data, offered);
    FifoBlockRequest(b, kCodeBlockWrite, &record, offered);
    if (record.done != 0) break;
    count = record.remaining;
    if (record.moved != 0) {
      data += record.moved;
      start = platform::TickCount();
    } else {
      const u8 low = c.In(A_COUNT0);  // low byte first: one order of reads on every compiler
      const u16 now = static_cast<u16>(low | c.In(A_COUNT1) << 8);
      if (counter_read && now != counted) start = platform::TickCount();
      counted = now;
      counter_read = true;
    }
    if (BlockWaitRunOut(b, start)) {
      status = kStatusTimeout;
      break;
    }
  }

  c.Out(A_BLOCK_COMMAND, kCommandStop);
  c.In(A_COUNT1);
  c.In(A_COUNT0);
  c.Out(A_BLOCK_COMMAND, kCommandResetFifo);
  const u8 s = c.In(A_BLOCK_STATUS);
  if (s & R_BLOCK_STATUS_END_MASK) c.Out(A_AUXMR2, kAuxEndSeen);
  if (s & R_BLOCK_STATUS_NO_LISTENER_MASK) {
    c.Out(A_AUXMR2, kAuxNoListener);
    c.Out(A_BLOCK_MODE, R_BLOCK_MODE_CLEAR_MASK | R_BLOCK_MODE_FIFO_MASK);
    c.Out(A_BLOCK_MODE, R_BLOCK_MODE_FIFO_MASK);
    status = kStatusTimeout;
  }
  c.Out(A_BLOCK_MODE, 0x00);
  c.Out(A_AUXMR2, kAuxPageOut);
  return status;
}

u32 FifoBlockRead(u32 b, u8* buffer, u32 count, u32* stored) {
  const FifoChip c(b);
  u8* p = buffer;
  *stored = 0;
  // An odd block: its first byte alone, so that the FIFO carries an even count.
  if (count % 2 != 0) {
    if (WaitInput(b)) return kStatusTimeout;
    --count;
    *stored = 1;
    if (EndReceived(b)) {
      TakeControlAtBlockEnd(c);  // before the hand-shake ends: the talker keeps what follows
      *p = c.In(A_DATA);
      return kStatusEnd;
    }
    *p++ = c.In(A_DATA);
  }

  // The next byte: after it the chip holds the hand-shake off until the FIFO runs.
  IEEE488_FLAGS[b] = 0;
  if (WaitInput(b)) return kStatusTimeout;
  c.Out(A_AUXMR, RegisterA(b, chip::kHandshakeHoldOffEach));
  c.Out(A_AUXMR, kAuxReceiveBlock);
  --count;
  if (EndReceived(b)) {
    ++*stored;
    TakeControlAtBlockEnd(c);
    *p = c.In(A_DATA);
    NormalHandshake(c);
    return kStatusEnd;
  }
  *p++ = c.In(A_DATA);
  --count;  // the bytes for the FIFO: all still to come but the last

  c.Out(A_AUXMR, kAuxPageIn);
  c.Out(A_BLOCK_MODE, R_BLOCK_MODE_FIFO_MASK);
  c.Out(A_BLOCK_COMMAND, kCommandResetFifo);
  c.Out(A_BLOCK_CONFIG, kConfigReceive);
  c.LoadCounter(count);
  c.Out(A_AUXMR2, RegisterA(b, chip::kHandshakeHoldOffEnd));
  c.Out(A_BLOCK_COMMAND, kCommandGo);
  c.Out(A_AUXMR2, chip::kAuxFinishHandshake);

  // The driver empties the FIFO; the time-out restarts whenever bytes arrive.
  u32 status = 0;
  u8 carry = 0;
  FifoBlockRecord record{};
  u32 start = platform::TickCount();
  while (count != 0) {
    record.remaining = count;
    record.carry = carry;
    record.port = c.base;
    FifoBlockRequest(b, kCodeBlockRead, &record, std::min(count, kReadChunk));
    count = record.remaining;
    carry = record.carry;
    if (record.moved != 0) {
      std::memcpy(p, record.data, record.moved);
      p += record.moved;
      start = platform::TickCount();
    }
    if (record.done != 0) break;
    if (BlockWaitRunOut(b, start)) {
      status = kStatusTimeout;
      break;
    }
  }

  c.Out(A_BLOCK_COMMAND, kCommandStop);
  c.Out(A_BLOCK_COMMAND, kCommandResetFifo);
  if ((c.In(A_BLOCK_STATUS) | carry) & R_BLOCK_STATUS_END_MASK) {
    c.Out(A_AUXMR2, kAuxEndSeen);
    status |= kStatusEnd;
  }
  // The bytes stored, counted where they went rather than from the
  // driver's remaining.
  *stored = static_cast<u32>(p - buffer);

  if (status != 0) {
    // The block ended early: END or a time-out; the last byte is not read.
    c.Out(A_BLOCK_MODE, 0x00);
    c.Out(A_AUXMR2, kAuxPageOut);
    if ((status & kStatusTimeout) == 0) TakeControlAtBlockEnd(c);
    NormalHandshake(c);
    return status;
  }

  // The last byte by programmed input, held off after it.
  c.Out(A_AUXMR2, RegisterA(b, chip::kHandshakeHoldOffEach));
  c.Out(A_AUXMR2, chip::kAuxFinishHandshake);
  c.In(A_RX_STATUS);
  const u8 t = c.In(A_RX_STATUS);
  c.Out(A_BLOCK_MODE, 0x00);
  c.Out(A_AUXMR2, kAuxPageOut);
  if (t & R_RX_STATUS_LAST_BYTE_MASK) {
    if (c.In(A_ADR1) & R_ADR1_EOI_MASK) status |= kStatusEnd;
    c.In(A_ISR1);
    TakeControlAtBlockEnd(c);
    *p = c.In(A_DATA);
    HoldLastByte(c);
    ++*stored;
    return status;
  }
  IEEE488_FLAGS[b] = 0;
  if (WaitInput(b)) {
    c.Out(A_AUXMR, RegisterA(b, chip::kHandshakeNormal));
    return kStatusTimeout;
  }
  TakeControlAtBlockEnd(c);
  *p = c.In(A_DATA);
  HoldLastByte(c);
  ++*stored;
  if (EndReceived(b)) status |= kStatusEnd;
  return status;
}

}  // namespace gpbus
