// The foreign driver library on Win32: the search for it without the
// current directory, loading by full path, the system directory, and the
// company name of a file's version resource.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/system_calls.h"

namespace gpbus::platform {

namespace {

// The system's error of the calling thread's last load that found nothing.
thread_local DWORD t_load_error = 0;

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// A directory that does not depend on the current one: "C:\..." or "\\server\...".
bool IsAbsolute(const char* dir, std::size_t length) {
  if (length >= 3 && dir[1] == ':' && IsSlash(dir[2])) return true;
  return length >= 2 && IsSlash(dir[0]) && IsSlash(dir[1]);
}

// dir + "\" + name into out when that is a file; false otherwise.
bool FileIn(const char* dir, std::size_t length, const char* name, char* out) {
  const std::size_t name_length = std::strlen(name);
  if (length == 0 || length + 1 + name_length >= MAX_PATH) return false;
  std::memcpy(out, dir, length);
  std::size_t end = length;
  if (!IsSlash(out[end - 1])) out[end++] = '\\';
  std::memcpy(out + end, name, name_length + 1);
  const DWORD attributes = g_system_calls.GetFileAttributesA(out);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The directory part of the program's own file name.
std::size_t ProgramDirectory(char* out, DWORD size) {
  const DWORD n = g_system_calls.GetModuleFileNameA(nullptr, out, size);
  if (n == 0 || n >= size) return 0;
  std::size_t end = n;
  while (end > 0 && !IsSlash(out[end - 1])) --end;
  return end > 0 ? end - 1 : 0;
}

// Finds name where the system's search would, without the current
// directory: the program's directory, the system directory, the Windows
// directory, then each absolute directory of PATH. The full path into out.
bool FindInSearchPlaces(const char* name, char* out) {
  char dir[MAX_PATH];
  std::size_t n = ProgramDirectory(dir, MAX_PATH);
  if (FileIn(dir, n, name, out)) return true;
  UINT got = g_system_calls.GetSystemDirectoryA(dir, MAX_PATH);
  if (got < MAX_PATH && FileIn(dir, got, name, out)) return true;
  got = g_system_calls.GetWindowsDirectoryA(dir, MAX_PATH);
  if (got < MAX_PATH && FileIn(dir, got, name, out)) return true;
  // Read once per process, when the foreign library is looked for.
  const DWORD size = g_system_calls.GetEnvironmentVariableA("PATH", nullptr, 0);
  if (size == 0) return false;
  std::unique_ptr<char[]> list(new (std::nothrow) char[size]);
  if (list == nullptr) return false;
  const DWORD length = g_system_calls.GetEnvironmentVariableA("PATH", list.get(), size);
  if (length == 0 || length >= size) return false;
  for (const char* entry = list.get(); *entry != '\0';) {
    const char* end = std::strchr(entry, ';');
    if (end == nullptr) end = entry + std::strlen(entry);
    const char* first = entry;
    const char* last = end;
    if (last - first >= 2 && *first == '"' && last[-1] == '"') {
      ++first;
      --last;
    }
    const auto size = static_cast<std::size_t>(last - first);
    if (IsAbsolute(first, size) && FileIn(first, size, name, out)) return true;
    entry = *end == ';' ? end + 1 : end;
  }
  return false;
}

}  // namespace

// By its full path, its own dependencies from its directory and the safe
// search; where the system knows no such search (Windows before those
// flags), by the search that starts in its directory.
ModuleHandle ModuleLoadByPath(const char* path) {
  HMODULE module = g_system_calls.LoadLibraryExA(
      path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr && g_system_calls.GetLastError() == ERROR_INVALID_PARAMETER) {
    module = g_system_calls.LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (module == nullptr) t_load_error = g_system_calls.GetLastError();
  return module;
}

// The first copy found in the usual places, by its full path: a copy in the
// current directory is never loaded.
ModuleHandle ModuleLoadByName(const char* name) {
  char path[MAX_PATH];
  if (!FindInSearchPlaces(name, path)) {
    t_load_error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  return ModuleLoadByPath(path);
}

void ModuleLoadProblem(char* out, std::uint32_t size) {
  if (size == 0) return;
  switch (t_load_error) {
    case ERROR_MOD_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      std::snprintf(out, size, "not found");
      break;
    case ERROR_BAD_EXE_FORMAT:  // a library of the other width, most often
      std::snprintf(out, size, "not a %d-bit library", static_cast<int>(sizeof(void*) * 8));
      break;
    default:
      std::snprintf(out, size, "not loaded (system error %lu)", static_cast<unsigned long>(t_load_error));
      break;
  }
}

void DebugOutput(const char* text) { g_system_calls.OutputDebugStringA(text); }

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
