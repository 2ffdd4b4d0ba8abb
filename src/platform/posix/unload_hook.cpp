// The shared object's unload hook: what DllMain's process detach does on Windows.
#include "frame/library.h"

namespace {

__attribute__((destructor)) void OnUnload() { gpbus::CloseLibrary(); }

}  // namespace
