// The Win32 side of the operating-system seam.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/os.h"

namespace gpbus::platform {

// ---- time and threads --------------------------------------------------------

std::uint32_t OsTickCount() { return GetTickCount(); }

void OsSleepMs(std::uint32_t ms) { Sleep(ms); }

std::uint32_t ThreadId() { return GetCurrentThreadId(); }

// ---- named locks -------------------------------------------------------------

LockHandle LockOpen(const char* name) { return CreateMutexA(nullptr, FALSE, name); }

LockWaitResult LockWait(LockHandle lock, std::uint32_t ms) {
  if (lock == nullptr) return LockWaitResult::kFailed;
  switch (WaitForSingleObject(lock, ms)) {
    case WAIT_OBJECT_0:
      return LockWaitResult::kObtained;
    case WAIT_ABANDONED:
      return LockWaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return LockWaitResult::kTimedOut;
    default:
      return LockWaitResult::kFailed;
  }
}

void LockRelease(LockHandle lock) {
  if (lock != nullptr) ReleaseMutex(lock);
}

void LockClose(LockHandle lock) {
  if (lock != nullptr) CloseHandle(lock);
}

// ---- settings file -------------------------------------------------------------

std::uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                                char* out, std::uint32_t size, const char* file) {
  return GetPrivateProfileStringA(section, key, fallback, out, size, file);
}

// ---- port driver device --------------------------------------------------------

DeviceHandle OsDeviceOpen(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidDevice : reinterpret_cast<DeviceHandle>(h);
}

bool OsDeviceControl(DeviceHandle device, std::uint32_t code, const void* in,
                     std::uint32_t in_size, void* out, std::uint32_t out_size,
                     std::uint32_t* returned) {
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(reinterpret_cast<HANDLE>(device), code, const_cast<void*>(in),
                                  in_size, out, out_size, &got, nullptr);
  if (returned != nullptr) *returned = got;
  return ok != FALSE;
}

void OsDeviceClose(DeviceHandle device) { CloseHandle(reinterpret_cast<HANDLE>(device)); }

// ---- foreign driver library ------------------------------------------------------

// The safe search: the application's directory, the system directory and
// directories added by the application, never the current directory.
ModuleHandle ModuleLoadByName(const char* name) {
  return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// A full path; the library's own dependencies come from its directory and
// the safe search.
ModuleHandle ModuleLoadByPath(const char* path) {
  return LoadLibraryExA(path, nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void* ModuleSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void ModuleFree(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

std::uint32_t SystemDirectory(char* out, std::uint32_t size) {
  const UINT n = GetSystemDirectoryA(out, size);
  return n < size ? n : 0;
}

bool FileCompanyName(const char* path, char* out, std::uint32_t out_size,
                     std::uint32_t* reported_length) {
  if (out_size != 0) out[0] = '\0';
  if (reported_length != nullptr) *reported_length = 0;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return false;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return false;
  bool found = false;
  if (void* data = GlobalLock(memory)) {
    void* value = nullptr;
    UINT length = 0;
    char query[] = "\\StringFileInfo\\040904b0\\CompanyName";
    if (GetFileVersionInfoA(path, 0, size, data) != FALSE &&
        VerQueryValueA(data, query, &value, &length) != FALSE && value != nullptr) {
      found = true;
      if (reported_length != nullptr) *reported_length = length;
      if (out_size != 0) {
        const std::size_t text = strnlen(static_cast<const char*>(value), length);
        const std::size_t n = text < out_size - 1 ? text : out_size - 1;
        std::memcpy(out, value, n);
        out[n] = '\0';
      }
    }
    GlobalUnlock(memory);
  }
  GlobalFree(memory);
  return found;
}

}  // namespace gpbus::platform
