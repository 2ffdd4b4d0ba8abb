// Every exported function name of the library with its calling convention,
// from the export table of the source.
#pragma once

#include <string>
#include <vector>

namespace gpbus::test {

enum class Convention { kCdecl, kStdcall };

struct ExportName {
  std::string name;
  Convention convention;
  unsigned stack_bytes;  // N
  std::string op;
  std::string result;  // the C type of the result, as the table names it
};

// The DLL's file name.
#if defined(_WIN64)
inline constexpr char kDllName[] = "gpbuslib64.dll";
#else
inline constexpr char kDllName[] = "gpbuslib.dll";
#endif

// The 64-bit DLL has one convention: every name of the 32-bit DLL that has
// no @N, IEEE488_NAME a second name of the C entry.
inline std::vector<ExportName> ExpectedFunctions() {
  std::vector<ExportName> names;
#if defined(_WIN64)
#define GPB_NAMES_ALL4(n, op, upper, r)                              \
  names.push_back({"ieee488_" #op, Convention::kCdecl, n, #op, r});  \
  names.push_back({"_ieee488_" #op, Convention::kCdecl, n, #op, r}); \
  names.push_back({"IEEE488_" #upper, Convention::kCdecl, n, #op, r});
#define GPB_NAMES_PAIR(n, op, upper, r) names.push_back({"ieee488_" #op, Convention::kCdecl, n, #op, r});
#else
#define GPB_NAMES_ALL4(n, op, upper, r)                                   \
  names.push_back({"ieee488_" #op, Convention::kCdecl, n, #op, r});       \
  names.push_back({"_ieee488_" #op, Convention::kCdecl, n, #op, r});      \
  names.push_back({"_ieee_" #op "@" #n, Convention::kStdcall, n, #op, r}); \
  names.push_back({"IEEE488_" #upper, Convention::kStdcall, n, #op, r});
#define GPB_NAMES_PAIR(n, op, upper, r)                            \
  names.push_back({"ieee488_" #op, Convention::kCdecl, n, #op, r}); \
  names.push_back({"_ieee_" #op "@" #n, Convention::kStdcall, n, #op, r});
#endif
#define GPB_NAMES_CDECL(n, op, upper, r) names.push_back({"ieee488_" #op, Convention::kCdecl, n, #op, r});
#define GPB_NAMES_BARE(n, op, upper, r) names.push_back({#op, Convention::kCdecl, n, #op, r});
#define GPB_EXPORT(families, n, result, op, upper, params, args) GPB_NAMES_##families(n, op, upper, #result)
#define GPB_EXPORT_DATA(name)
#include "frame/export_table.inc"
#undef GPB_EXPORT
#undef GPB_EXPORT_DATA
  return names;
}

}  // namespace gpbus::test
