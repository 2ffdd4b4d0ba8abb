// ieee488_enter on a foreign board: one Receive call, the end of line
// stripped as the input end-of-string says, then UNT and UNL.
#include "chip/bus_commands.h"
#include "foreign/foreign_api.h"
#include "foreign/foreign_backend.h"
#include "foreign/foreign_messages.h"
#include "ops/exchange.h"

namespace gpbus {

u32 ForeignEnter(i16 board, char* buffer, u32 max_count, u32* count_out, i32 address, u32* status_out,
                 u8 input_eos) {
  g_foreign.Receive(board, MakeForeignAddr(address), buffer, static_cast<i32>(max_count),
                    static_cast<i8>(input_eos));
  if ((*g_foreign.user_ibsta & kIbstaError) == 0) {
    const u32 n = TrimForeignMessage(buffer, max_count, input_eos);
    if (count_out != nullptr) *count_out = n;
  }
  const u32 status = MapForeignStatus(0, status_out);
  const u8 unaddress[2] = {kCmdUntalk, kCmdUnlisten};
  g_foreign.ibcmd(board, unaddress, 2);  // its result does not change the status
  return status;
}

}  // namespace gpbus
