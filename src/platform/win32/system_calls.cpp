// The Win32 system calls' table, filled with the system's functions.
#include "platform/system_calls.h"

namespace gpbus::platform {

constexpr SystemCalls kSystemCalls = {
    .GetTickCount = ::GetTickCount,
    .Sleep = ::Sleep,
    .QueryPerformanceCounter = ::QueryPerformanceCounter,
    .QueryPerformanceFrequency = ::QueryPerformanceFrequency,
    .GetCurrentThreadId = ::GetCurrentThreadId,
    .GetCurrentProcessId = ::GetCurrentProcessId,
    .CreateMutexA = ::CreateMutexA,
    .WaitForSingleObject = ::WaitForSingleObject,
    .ReleaseMutex = ::ReleaseMutex,
    .CloseHandle = ::CloseHandle,
    .CreateFileMappingA = ::CreateFileMappingA,
    .MapViewOfFile = ::MapViewOfFile,
    .UnmapViewOfFile = ::UnmapViewOfFile,
    .GetPrivateProfileStringA = ::GetPrivateProfileStringA,
    .CreateFileA = ::CreateFileA,
    .DeviceIoControl = ::DeviceIoControl,
    .LoadLibraryExA = ::LoadLibraryExA,
    .GetProcAddress = ::GetProcAddress,
    .FreeLibrary = ::FreeLibrary,
    .GetSystemDirectoryA = ::GetSystemDirectoryA,
    .GetFileVersionInfoSizeA = ::GetFileVersionInfoSizeA,
    .GetFileVersionInfoA = ::GetFileVersionInfoA,
    .VerQueryValueA = ::VerQueryValueA,
    .GlobalAlloc = ::GlobalAlloc,
    .GlobalLock = ::GlobalLock,
    .GlobalUnlock = ::GlobalUnlock,
    .GlobalFree = ::GlobalFree,
    .GetModuleFileNameA = ::GetModuleFileNameA,
    .GetWindowsDirectoryA = ::GetWindowsDirectoryA,
    .GetEnvironmentVariableA = ::GetEnvironmentVariableA,
    .GetFileAttributesA = ::GetFileAttributesA,
    .GetLastError = ::GetLastError,
    .OutputDebugStringA = ::OutputDebugStringA,
};

constinit SystemCalls g_system_calls = kSystemCalls;

void ResetSystemCalls() { g_system_calls = kSystemCalls; }

}  // namespace gpbus::platform
