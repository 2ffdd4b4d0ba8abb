// The foreign driver library on Win32: loading with the safe search, the
// system directory, and the company name of a file's version resource.
#include <cstring>

#include "platform/platform.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

// The safe search: the application's directory, the system directory and
// directories added by the application, never the current directory.
ModuleHandle ModuleLoadByName(const char* name) {
  return g_system_calls.LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// A full path; the library's own dependencies come from its directory and
// the safe search.
ModuleHandle ModuleLoadByPath(const char* path) {
  return g_system_calls.LoadLibraryExA(
      path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void* ModuleSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(
      g_system_calls.GetProcAddress(static_cast<HMODULE>(module), name));
}

void ModuleFree(ModuleHandle module) {
  if (module != nullptr) g_system_calls.FreeLibrary(static_cast<HMODULE>(module));
}

std::uint32_t SystemDirectory(char* out, std::uint32_t size) {
  const UINT n = g_system_calls.GetSystemDirectoryA(out, size);
  return n < size ? n : 0;
}

bool FileCompanyName(const char* path, char* out, std::uint32_t out_size,
                     std::uint32_t* reported_length) {
  if (out_size != 0) out[0] = '\0';
  if (reported_length != nullptr) *reported_length = 0;
  DWORD ignored = 0;
  const DWORD size = g_system_calls.GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return false;
  HGLOBAL memory = g_system_calls.GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return false;
  bool found = false;
  if (void* data = g_system_calls.GlobalLock(memory)) {
    void* value = nullptr;
    UINT length = 0;
    char query[] = "\\StringFileInfo\\040904b0\\CompanyName";
    if (g_system_calls.GetFileVersionInfoA(path, 0, size, data) != FALSE &&
        g_system_calls.VerQueryValueA(data, query, &value, &length) != FALSE && value != nullptr) {
      found = true;
      if (reported_length != nullptr) *reported_length = length;
      if (out_size != 0) {
        const std::size_t text = strnlen(static_cast<const char*>(value), length);
        const std::size_t n = text < out_size - 1 ? text : out_size - 1;
        std::memcpy(out, value, n);
        out[n] = '\0';
      }
    }
    g_system_calls.GlobalUnlock(memory);
  }
  g_system_calls.GlobalFree(memory);
  return found;
}

}  // namespace gpbus::platform
