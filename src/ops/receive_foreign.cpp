// ieee488_receive on a foreign board: one RcvRespMsg call, and the end of
// line stripped as the input end-of-string says.
#include "foreign/foreign_api.h"
#include "foreign/foreign_backend.h"
#include "foreign/foreign_messages.h"
#include "ops/exchange.h"

namespace gpbus {

u32 ForeignReceive(i16 board, char* buffer, u32 max_count, u32* count_out, u32* status_out,
                   u8 input_eos) {
  // The end character is the end-of-string byte sign-widened.
  g_foreign.RcvRespMsg(board, buffer, static_cast<i32>(max_count), static_cast<i8>(input_eos));
  if ((*g_foreign.user_ibsta & kIbstaError) == 0) {
    const u32 n = TrimForeignMessage(buffer, max_count, input_eos);
    if (count_out != nullptr) *count_out = n;
  }
  return MapForeignStatus(0, status_out);
}

}  // namespace gpbus
