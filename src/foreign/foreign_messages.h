// What the foreign library's reads leave in the caller's buffer, made the
// same for ieee488_receive and ieee488_enter.
#pragma once

#include "types.h"

namespace gpbus {

// After a read without error into buffer (max_count bytes): the count the
// foreign library reports, never more than max_count, with the end of line
// the input end-of-string stands for stripped (LF: a trailing LF and then
// one CR before it; CR: a trailing CR). The lowered count goes back into
// user_ibcnt; a NUL follows the bytes when there is room. Returns the count.
u32 TrimForeignMessage(char* buffer, u32 max_count, u8 input_eos);

}  // namespace gpbus
