/* example.c: gpbuslib.dll called through both of its calling conventions.
 *
 * Brings board 0 up as system controller and asks the instrument at
 * address 5 who it is ("*IDN?"), once through the C convention
 * (ieee488_send, ieee488_enter) and once through the stdcall entries
 * (_ieee_send, _ieee_enter, exported as _ieee_send@16 and _ieee_enter@20),
 * then serial-polls it.
 *
 * MinGW:    gcc example.c -Iinclude -L. -lgpbuslib -o example.exe
 * Other:    link with gpbuslib.lib, e.g. cl example.c /Iinclude gpbuslib.lib
 *
 * Built 64-bit against gpbuslib64.dll, which has one convention and no
 * stdcall entries, it asks once and serial-polls with ieee488_spoll:
 *
 * MinGW:    x86_64-w64-mingw32-gcc example.c -Iinclude -L. -lgpbuslib64 -o example64.exe
 * Other:    link with gpbuslib64.lib
 */
#include <stdio.h>
#include <string.h>

#include "gpbuslib.h"

#define ADDRESS 5

int main(void) {
  static const char query[] = "*IDN?";
  char answer[256];
  uint32_t count = 0;
  uint32_t status = 0;
  uint32_t failed = 0;
  uint32_t step = 0;
  uint8_t poll = 0;

  ieee488_boardselect(0);
  ieee488_initialize(21, 0); /* board 0 as system controller, address 21 */

  /* The C convention. The answer ends at the input end-of-string (LF),
   * which is not stored; a NUL follows it. */
  /* A refused or failed call may leave the buffer as it was: print it only
   * when the status says the answer came (0, or 0x20: it ended with END). */
  failed |= ieee488_send(ADDRESS, query, (uint32_t)strlen(query), &status);
  if (failed == 0) failed |= ieee488_enter(answer, sizeof answer - 1, &count, ADDRESS, &status) & ~0x20u;
  if (failed != 0) {
    printf("ieee488_send/enter: status 0x%02X, no answer\n", (unsigned)failed);
  } else {
    answer[count] = '\0';
    printf("ieee488_enter:     \"%s\" (%u bytes), status 0x%02X\n", answer, (unsigned)count, (unsigned)status);
  }

#if defined(_WIN64)
  step = ieee488_spoll(ADDRESS, &poll, &status);
  failed |= step;
  if (step == 0) {
    printf("ieee488_spoll:     status byte 0x%02X, status 0x%02X\n", (unsigned)poll, (unsigned)status);
  } else {
    printf("ieee488_spoll:     status 0x%02X, no status byte\n", (unsigned)step);
  }
#else
  /* The stdcall entries, as programs that bind by name call them. */
  count = 0;
  step = _ieee_send(ADDRESS, query, (uint32_t)strlen(query), &status);
  if (step == 0) step = _ieee_enter(answer, sizeof answer - 1, &count, ADDRESS, &status) & ~0x20u;
  failed |= step;
  if (step != 0) {
    printf("_ieee_send/enter:  status 0x%02X, no answer\n", (unsigned)step);
  } else {
    answer[count] = '\0';
    printf("_ieee_enter@20:    \"%s\" (%u bytes), status 0x%02X\n", answer, (unsigned)count, (unsigned)status);
  }

  step = _ieee_spoll(ADDRESS, &poll, &status);
  failed |= step;
  if (step == 0) {
    printf("_ieee_spoll@12:    status byte 0x%02X, status 0x%02X\n", (unsigned)poll, (unsigned)status);
  } else {
    printf("_ieee_spoll@12:    status 0x%02X, no status byte\n", (unsigned)step);
  }
#endif

  /* 0x20 (END) is no error: the answer came to an end. */
  if (failed != 0) {
    printf("failed: status bits 0x%02X, see \"Troubleshooting\" in README.txt\n", (unsigned)failed);
    return 1;
  }
  return 0;
}
