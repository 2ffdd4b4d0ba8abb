// Calls an exported function with a list of 32-bit arguments and measures
// the calling convention it follows.
#pragma once

#include <cstdint>

// CallMeasured(fn, args, count, popped): pushes count 32-bit arguments right
// to left, calls fn, stores in *popped how many argument bytes the callee
// removed from the stack (0 for the C convention, all of them for stdcall),
// restores the stack and returns what fn returned in eax.
extern "C" std::uint32_t CallMeasured(void* fn, const std::uint32_t* args, std::uint32_t count,
                                      std::int32_t* popped);
