// ieee488_send on a foreign board: one Send call when the foreign library
// can append the end-of-string itself, else the data and then the
// end-of-string bytes with END.
#include "foreign/foreign_api.h"
#include "foreign/foreign_backend.h"
#include "ops/exchange.h"

namespace gpbus {
namespace {

constexpr u8 kLf = 0x0A;

// The bytes before the first NUL, looking at no more than count of them.
u32 LengthWithin(const char* data, u32 count) {
  if (data == nullptr) return 0;
  u32 n = 0;
  while (n < count && data[n] != '\0') ++n;
  return n;
}

}  // namespace

u32 ForeignSend(i16 board, i32 address, const char* data, u32 count, u32* status_out, u8 output_eos,
                u8 output_eos2) {
  const i32 n = static_cast<i32>(LengthWithin(data, count));
  const ForeignAddr to = MakeForeignAddr(address);
  if (output_eos2 == 0 && output_eos == kLf) {
    g_foreign.Send(board, to, data, n, kEndLfAppended);
  } else {
    g_foreign.Send(board, to, data, n, kEndNone);
    if ((*g_foreign.user_ibsta & kIbstaError) == 0) {
      const u8 end[2] = {output_eos, output_eos2};
      g_foreign.Send(board, to, end, output_eos2 == 0 ? 1 : 2, kEndLastByte);
    }
  }
  return MapForeignStatus(0, status_out);
}

}  // namespace gpbus
