// The foreign GPIB driver library: its entry points and variables, and
// loading it.
#pragma once

#include "platform/abi.h"
#include "platform/platform.h"
#include "types.h"

namespace gpbus {

// Status bits of the foreign library's user_ibsta.
constexpr i32 kIbstaError = 0x8000;
constexpr i32 kIbstaTimeout = 0x4000;
constexpr i32 kIbstaEnd = 0x2000;
constexpr i32 kIbstaController = 0x20;
constexpr i32 kIbstaAtn = 0x10;
constexpr i32 kIbstaTalker = 0x08;
constexpr i32 kIbstaListener = 0x04;
// The error code told apart from all others: the board was not addressed.
constexpr i32 kIberrNotAddressed = 3;

// End modes of Send and SendDataBytes.
constexpr i32 kEndNone = 0;
constexpr i32 kEndLfAppended = 1;  // Send only: LF appended and sent with END
constexpr i32 kEndLastByte = 2;  // END with the last byte

using ForeignAddr = u16;  // primary address, and 0x60 + secondary in the high byte

// What a load that found no foreign library tried, and why each failed.
constexpr u32 kLoadProblemSize = 600;

struct ForeignApi {
  platform::ModuleHandle module = nullptr;
  u16 load_tried = 0;
  char load_problem[kLoadProblemSize] = {};  // empty unless a load failed

  i32* user_ibsta = nullptr;
  i32* user_iberr = nullptr;
  i32* user_ibcnt = nullptr;

  i32(GPB_STDCALL* ibfindA)(const char* name) = nullptr;
  i32(GPB_STDCALL* ibpad)(i32 board, i32 address) = nullptr;
  i32(GPB_STDCALL* ibrsc)(i32 board, i32 on) = nullptr;
  i32(GPB_STDCALL* ibsic)(i32 board) = nullptr;
  i32(GPB_STDCALL* ibcmd)(i32 board, const void* bytes, i32 count) = nullptr;
  i32(GPB_STDCALL* ibln)(i32 board, i32 primary, i32 secondary, i16* listener) = nullptr;
  i32(GPB_STDCALL* ibtmo)(i32 board, i32 code) = nullptr;
  void(GPB_STDCALL* Send)(i32 board, ForeignAddr address, const void* bytes, i32 count,
                          i32 end_mode) = nullptr;
  void(GPB_STDCALL* Receive)(i32 board, ForeignAddr address, void* buffer, i32 size,
                             i32 end_character) = nullptr;
  void(GPB_STDCALL* ReadStatusByte)(i32 board, ForeignAddr address, i16* result) = nullptr;
  void(GPB_STDCALL* PPoll)(i32 board, i16* result) = nullptr;
  void(GPB_STDCALL* RcvRespMsg)(i32 board, void* buffer, i32 size, i32 end_character) = nullptr;
  void(GPB_STDCALL* SendDataBytes)(i32 board, const void* bytes, i32 count, i32 end_mode) = nullptr;
  void(GPB_STDCALL* TestSRQ)(i32 board, i16* result) = nullptr;
  i32(GPB_STDCALL* ibcac)(i32 board, i32 synchronous) = nullptr;
  i32(GPB_STDCALL* ibgts)(i32 board, i32 shadow) = nullptr;
  i32(GPB_STDCALL* ibsre)(i32 board, i32 on) = nullptr;
  i32(GPB_STDCALL* ibask)(i32 board, i32 option, i32* value) = nullptr;
  i32(GPB_STDCALL* ibrsv)(i32 board, i32 status_byte) = nullptr;
  i32(GPB_STDCALL* ibwait)(i32 board, i32 mask) = nullptr;
};

extern ForeignApi g_foreign;

// True when the foreign library is loaded with all 23 names. Tried once per
// process: a failure is not retried. A failure leaves in load_problem a line
// that names each library tried and why it was not taken; the 64-bit builds
// also send it to the debug output.
bool LoadForeignLibrary();
// Frees the library and forgets that loading was tried.
void UnloadForeignLibrary();

// The company-name test of a library found in the system directory: value
// is the CompanyName, reported_length the length the system reported.
bool CompanyNameAccepted(const char* value, u32 reported_length);

// The foreign library's form of a device address: below 100 a primary
// address, else primary * 100 + secondary.
ForeignAddr MakeForeignAddr(i32 address);

}  // namespace gpbus
