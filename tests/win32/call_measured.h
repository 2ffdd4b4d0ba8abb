// Calls an exported function with a list of word-sized arguments and
// measures the calling convention it follows.
#pragma once

#include <cstdint>

// One argument as the call passes it: 32 bits on 32-bit Windows, where each
// goes on the stack, 64 on 64-bit Windows, where a pointer takes 64.
using CallWord = std::uintptr_t;

// CallMeasured(fn, args, count, popped): calls fn with count arguments and
// returns what it returned (eax, rax). On 32-bit Windows it pushes them
// right to left, stores in *popped how many argument bytes the callee
// removed from the stack (0 for the C convention, all of them for stdcall)
// and restores the stack. 64-bit Windows has one convention, in which the
// caller always removes the arguments: *popped is 0, and count is at most 6.
extern "C" CallWord CallMeasured(void* fn, const CallWord* args, std::uint32_t count, std::int32_t* popped);
