// The stdcall entries of the Windows DLL, made from the export table, and
// compile-time checks that the table, the public header and the bodies agree.
#include <cstdint>
#include <type_traits>

#include "gpbuslib.h"
#include "platform/abi.h"

namespace {

// Bytes a function's arguments take on a 32-bit stack: every argument
// occupies a multiple of four bytes, and a pointer four.
template <typename A>
constexpr unsigned kArgBytes = std::is_pointer_v<A> ? 4u : (sizeof(A) + 3) / 4 * 4;
template <typename F>
struct StackBytes;
template <typename R, typename... A>
struct StackBytes<R(A...)> {
  static constexpr unsigned kValue = (0u + ... + kArgBytes<A>);
};

}  // namespace

// The table's N matches the arguments, and the body has the table's type.
#define GPB_BODY_ALL4(name) ieee488_##name
#define GPB_BODY_PAIR(name) ieee488_##name
#define GPB_BODY_CDECL(name) ieee488_##name
#define GPB_BODY_BARE(name) name
#define GPB_EXPORT(families, n, result, name, upper, params, args)                     \
  static_assert(StackBytes<result params>::kValue == n, "wrong @N for " #name);         \
  static_assert(std::is_same_v<decltype(GPB_BODY_##families(name)), result params>, #name);
#define GPB_EXPORT_DATA(name) static_assert(sizeof(name) == 8, #name);
#if !defined(_WIN32)
#define GPB_EXPORT_LINUX(n, result, name, upper, params, args) GPB_EXPORT(CDECL, n, result, name, upper, params, args)
#endif
#include "frame/export_table.inc"
#undef GPB_EXPORT
#undef GPB_EXPORT_DATA
#undef GPB_EXPORT_LINUX

#if defined(_WIN32) && !defined(_WIN64)
// _ieee_name forwards its arguments unchanged to the body; the .def file
// exports it as _ieee_name@N and IEEE488_NAME. The 64-bit DLL has no
// stdcall entries: its second names are the C entries'.
#define GPB_STDCALL_ALL4(result, name, params, args) \
  extern "C" result GPB_STDCALL _ieee_##name params { return ieee488_##name args; }
#define GPB_STDCALL_PAIR GPB_STDCALL_ALL4
#define GPB_STDCALL_CDECL(result, name, params, args)
#define GPB_STDCALL_BARE(result, name, params, args)
#define GPB_EXPORT(families, n, result, name, upper, params, args) \
  GPB_STDCALL_##families(result, name, params, args)
#define GPB_EXPORT_DATA(name)
#include "frame/export_table.inc"
#endif
