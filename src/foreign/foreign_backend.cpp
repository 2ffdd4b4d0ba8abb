#include "foreign/foreign_backend.h"

#include "chip/controller_registers.h"
#include "config/ini_number.h"
#include "frame/board_state.h"
#include "frame/shared_board.h"
#include "port/port_driver.h"

namespace gpbus {
namespace {

constexpr u16 kProbePort = 0x2BE;  // register 6 of a chip at the default port

}  // namespace

void BindForeignBoards(u32 b) {
  if (ReadIniNumber("CONFIG", "FD", 1) == 0) return;
  if (!LoadForeignLibrary()) return;

  for (u32 n = 0; n < kBoardCount; ++n) {
    if (g_boards[n].port_base != kDefaultPortBase) continue;
    // Under board n's lock, or as a process sharing the board found.
    const auto probe = [b] { return PortReadsBack(b, kProbePort, 5, 10); };
    if (!RunStartupProbe(n, StartupProbe::kPort702, kProbePort, probe)) g_boards[n].port_base = 0;
  }

  char name[] = "GPIB0";
  i8 present[kBoardCount];
  u32 count = 0;
  for (u32 i = 0; i < kBoardCount; ++i) {
    name[4] = static_cast<char>('0' + i);
    if (g_foreign.ibfindA(name) >= 0) present[count++] = static_cast<i8>(i);
  }

  u32 n = 0;
  while (n < kBoardCount && g_boards[n].port_base != 0) ++n;
  for (u32 k = 0; k < count && n + k < kBoardCount; ++k) g_boards[n + k].foreign_board = present[k];

  char section[] = "GPIB0";
  for (u32 k = 0; k < kBoardCount; ++k) {
    section[4] = static_cast<char>('0' + k);
    const i32 fd = static_cast<i32>(ReadIniNumber(section, "FD", 0xFFFFFFFF));
    if (fd >= 0) {
      g_boards[k].foreign_board = static_cast<i8>(fd & 0xFF);
      g_boards[k].port_base = 0;
    }
  }
}

u32 MapForeignStatus(u16 end_flag, u32* status) {
  const i32 ibsta = *g_foreign.user_ibsta;
  u32 result = 0;
  if ((ibsta & kIbstaError) != 0) {
    result = *g_foreign.user_iberr == kIberrNotAddressed ? kStatusNotAddressed : kStatusTimeout;
  } else if (end_flag != 0 && (ibsta & kIbstaEnd) != 0) {
    result = kStatusEnd;
  }
  if (status != nullptr) *status = result;
  return result;
}

i32 ForeignInitialize(i16 board, i32 address, i32 mode) {
  char name[] = "gpib0";
  name[4] = static_cast<char>('0' + board);
  if (g_foreign.ibfindA(name) == -1) return -1;
  g_foreign.ibpad(board, address);
  if (mode != 2) {
    g_foreign.ibrsc(board, 1);
    g_foreign.ibsic(board);
  }
  return static_cast<i32>(MapForeignStatus(0));
}

u8 ForeignAddressStatus(i16 board) {
  g_foreign.ibwait(board, 0);
  const i32 ibsta = *g_foreign.user_ibsta;
  u8 status = 0;
  if ((ibsta & kIbstaController) != 0) status |= chip::R_ADSR_CIC_MASK;
  if ((ibsta & kIbstaAtn) == 0) status |= chip::R_ADSR_NATN_MASK;
  if ((ibsta & kIbstaTalker) != 0) status |= chip::R_ADSR_TA_MASK;
  if ((ibsta & kIbstaListener) != 0) status |= chip::R_ADSR_LA_MASK;
  return status;
}

void ForeignRequestService(i16 board, i16 status_byte) { g_foreign.ibrsv(board, status_byte); }

}  // namespace gpbus

namespace gpbus {

u32 ForeignAtnControl(i16 board, bool take_control, u32* result_out) {
  if (take_control) {
    g_foreign.ibcac(board, 0);
  } else {
    g_foreign.ibgts(board, 0);
  }
  const u32 result = (*g_foreign.user_ibsta & kIbstaError) != 0 ? kStatusNotController : 0;
  if (result_out != nullptr) *result_out = result;
  return result;
}

}  // namespace gpbus
