#include "foreign/foreign_messages.h"

#include "foreign/foreign_api.h"

namespace gpbus {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

}  // namespace

u32 TrimForeignMessage(char* buffer, u32 max_count, u8 input_eos) {
  // A count the library got wrong must not take the stripping or the NUL
  // outside the caller's buffer.
  const i32 reported = *g_foreign.user_ibcnt;
  u32 n = reported < 0 ? 0 : static_cast<u32>(reported);
  if (n > max_count) n = max_count;
  const u32 before = n;
  if (input_eos == kLf) {
    if (n != 0 && buffer[n - 1] == kLf) --n;
    if (n != 0 && n != before && buffer[n - 1] == kCr) --n;
  } else if (input_eos == kCr) {
    if (n != 0 && buffer[n - 1] == kCr) --n;
  }
  if (n != before) *g_foreign.user_ibcnt = static_cast<i32>(n);
  if (n < max_count) buffer[n] = '\0';
  return n;
}

}  // namespace gpbus
