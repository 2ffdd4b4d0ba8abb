// The foreign driver library on POSIX: dlopen of the same file names.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

// dlopen of a name without a slash searches the loader's path, never the
// current directory.
ModuleHandle ModuleLoadByName(const char* name) {
  return g_system_calls.dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

ModuleHandle ModuleLoadByPath(const char* path) {
  return g_system_calls.dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// The loader's message of the last failed dlopen (it says whether the file
// is missing or of the wrong class).
void ModuleLoadProblem(char* out, std::uint32_t size) {
  if (size == 0) return;
  const char* message = dlerror();
  std::snprintf(out, size, "%s", message != nullptr ? message : "not loaded");
}

void DebugOutput(const char*) {}

void* ModuleSymbol(ModuleHandle module, const char* name) {
  return module == nullptr ? nullptr : g_system_calls.dlsym(module, name);
}

void ModuleFree(ModuleHandle module) {
  if (module != nullptr) g_system_calls.dlclose(module);
}

std::uint32_t SystemDirectory(char* out, std::uint32_t size) {
  const char* env = g_system_calls.getenv("GPBUS_SYSDIR");
  const char* dir = (env != nullptr && env[0] != '\0') ? env : "/usr/lib/gpbus";
  const int n = std::snprintf(out, size, "%s", dir);
  return (n > 0 && static_cast<std::uint32_t>(n) < size) ? static_cast<std::uint32_t>(n) : 0;
}

// Shared objects carry no version resource, so no file has a company name.
bool FileCompanyName(const char*, char* out, std::uint32_t out_size, std::uint32_t* reported_length) {
  if (out_size != 0) out[0] = '\0';
  if (reported_length != nullptr) *reported_length = 0;
  return false;
}

}  // namespace gpbus::platform
