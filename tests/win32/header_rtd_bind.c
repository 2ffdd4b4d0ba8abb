/* The name binding of header_rtd_test.c, outside its stdcall default. */
#include <windows.h>

void (*BindEntry(const char* name))(void) {
  HMODULE dll = GetModuleHandleA("gpbuslib.dll");
  if (dll == NULL) return NULL;
  return (void (*)(void))GetProcAddress(dll, name);
}
