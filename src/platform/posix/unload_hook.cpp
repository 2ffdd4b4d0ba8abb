// The shared object's unload hook: what DllMain's process detach does on
// Windows. The load/unload hook is the one part of the seam whose file
// differs by side (win32/dll_main.cpp on Win32).
#include "frame/library.h"

namespace {

__attribute__((destructor)) void OnUnload() { gpbus::UnloadLibrary(); }

}  // namespace
