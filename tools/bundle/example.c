/* example.c: gpbuslib.dll called through both of its calling conventions.
 *
 * Brings board 0 up as system controller and sends "*IDN?" to the
 * instrument at address 5, once through the C convention (ieee488_transmit)
 * and once through the stdcall entry (_ieee_transmit, exported as
 * _ieee_transmit@12), then reads the board's address status.
 *
 * MinGW:    gcc example.c -Iinclude -L. -lgpbuslib -o example.exe
 * Other:    link with gpbuslib.lib, e.g. cl example.c /Iinclude gpbuslib.lib
 */
#include <stdio.h>
#include <string.h>

#include "gpbuslib.h"

int main(void) {
  static const char query[] = "MTA LISTEN 5 DATA '*IDN?' END";
  uint32_t status_c = 0xFFFFFFFFu;
  uint32_t status_std = 0xFFFFFFFFu;
  uint32_t address_status;

  ieee488_boardselect(0);
  ieee488_initialize(21, 0);

  ieee488_transmit(query, (uint32_t)strlen(query), &status_c);
  printf("ieee488_transmit:   status 0x%02X\n", (unsigned)status_c);

  _ieee_transmit(query, (uint32_t)strlen(query), &status_std);
  printf("_ieee_transmit@12:  status 0x%02X\n", (unsigned)status_std);

  address_status = _ieee_inp(4);
  printf("address status:     0x%02X (%s)\n", (unsigned)address_status,
         (address_status & 0x02u) != 0 ? "talker" : "not talker");

  if (status_c != 0 || status_std != 0) {
    printf("failed: see \"Troubleshooting\" in README.txt\n");
    return 1;
  }
  return 0;
}
