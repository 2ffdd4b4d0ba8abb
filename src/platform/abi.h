// Calling-convention markers for the exported entries and for the foreign
// driver library's functions: stdcall on 32-bit Windows, the C convention
// elsewhere (64-bit Windows has one convention).
#pragma once

#if defined(_WIN32) && !defined(_WIN64)
#define GPB_STDCALL __stdcall
#else
#define GPB_STDCALL
#endif
