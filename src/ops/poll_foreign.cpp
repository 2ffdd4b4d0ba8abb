// The polls and the service-request tests on a foreign board.
#include "foreign/foreign_api.h"
#include "foreign/foreign_backend.h"
#include "ops/exchange.h"

namespace gpbus {

u32 ForeignSerialPoll(i16 board, i32 address, u8* poll_byte, u32* status_out) {
  i16 result = 0;
  g_foreign.ReadStatusByte(board, MakeForeignAddr(address), &result);
  if (poll_byte != nullptr) *poll_byte = static_cast<u8>(result);
  return MapForeignStatus(0, status_out);
}

void ForeignParallelPoll(i16 board, u8* response) {
  i16 result = 0;
  g_foreign.PPoll(board, &result);
  if (response != nullptr) *response = static_cast<u8>(result);
  MapForeignStatus(0);  // no status reaches the caller
}

u8 ForeignTestSrq(i16 board) {
  i16 result = 0;
  g_foreign.TestSRQ(board, &result);
  return static_cast<u8>(result);
}

// The foreign interface has no latch of SRQ edges for this library to read:
// the event is the line as the foreign library sees it now, which a device
// keeps asserted until it is polled.
u8 ForeignSrqEvent(i16 board) { return ForeignTestSrq(board) != 0 ? 1 : 0; }

}  // namespace gpbus
