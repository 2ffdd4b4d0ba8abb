/* A program of a user of the installed library: one command text on board
 * 0, its status printed. */
#include <stdio.h>
#include <string.h>

#include <gpbuslib.h>

int main(void) {
  const char* text = "MTA LISTEN 5 DATA '*IDN?' END";
  uint32_t status = 0xFFFFFFFFu;
  ieee488_transmit(text, (uint32_t)strlen(text), &status);
  printf("status %u\n", (unsigned)status);
  return status == 0 ? 0 : 1;
}
