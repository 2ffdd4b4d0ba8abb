// The DLL's entry point: process detach releases what the library holds.
// The load/unload hook is the one part of the seam whose file differs by
// side (posix/unload_hook.cpp on POSIX).
#include <windows.h>

#include "frame/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) gpbus::UnloadLibrary();
  return TRUE;
}
