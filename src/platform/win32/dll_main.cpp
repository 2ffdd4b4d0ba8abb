// The DLL's entry point: process detach releases what the library holds.
#include <windows.h>

#include "frame/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) gpbus::CloseLibrary();
  return TRUE;
}
