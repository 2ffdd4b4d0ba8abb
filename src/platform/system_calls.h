// The table of every system function the seam calls, one per side
// (win32/system_calls.h, posix/system_calls.h). Each entry starts as the
// system's own function. A test puts a function of the same type in an
// entry's place to make that call fail, and puts the system's back with
// nullptr or ResetSystemCalls. The library itself never changes an entry.
//
// The entries are plain pointers read without synchronisation: change them
// only while no other thread is inside the library.
#pragma once

#include <type_traits>

#if defined(_WIN32)
#include "platform/win32/system_calls.h"
#else
#include "platform/posix/system_calls.h"
#endif

namespace gpbus::platform {

// The system's own functions.
extern const SystemCalls kSystemCalls;
// What the seam calls.
extern SystemCalls g_system_calls;

// SetSystemCall(&SystemCalls::dlopen, FailingDlopen); nullptr restores the
// system's function.
template <typename Fn>
void SetSystemCall(Fn SystemCalls::*call, std::type_identity_t<Fn> fn) {
  g_system_calls.*call = fn != nullptr ? fn : kSystemCalls.*call;
}

template <typename Fn>
Fn GetSystemCall(Fn SystemCalls::*call) {
  return g_system_calls.*call;
}

// Every entry back to the system's function.
void ResetSystemCalls();

}  // namespace gpbus::platform
