// The Win32 system functions the seam calls (see platform/system_calls.h),
// each entry of the type of the function it stands for.
#pragma once

#include <windows.h>

namespace gpbus::platform {

struct SystemCalls {
  // clock.cpp
  decltype(&::GetTickCount) GetTickCount;
  decltype(&::Sleep) Sleep;
  decltype(&::QueryPerformanceCounter) QueryPerformanceCounter;
  decltype(&::QueryPerformanceFrequency) QueryPerformanceFrequency;
  // thread.cpp
  decltype(&::GetCurrentThreadId) GetCurrentThreadId;
  decltype(&::GetCurrentProcessId) GetCurrentProcessId;
  // named_lock.cpp (CloseHandle also for port_device.cpp)
  decltype(&::CreateMutexA) CreateMutexA;
  decltype(&::WaitForSingleObject) WaitForSingleObject;
  decltype(&::ReleaseMutex) ReleaseMutex;
  decltype(&::CloseHandle) CloseHandle;
  decltype(&::CreateFileMappingA) CreateFileMappingA;
  decltype(&::MapViewOfFile) MapViewOfFile;
  decltype(&::UnmapViewOfFile) UnmapViewOfFile;
  // profile.cpp
  decltype(&::GetPrivateProfileStringA) GetPrivateProfileStringA;
  // port_device.cpp
  decltype(&::CreateFileA) CreateFileA;
  decltype(&::DeviceIoControl) DeviceIoControl;
  // module.cpp
  decltype(&::LoadLibraryExA) LoadLibraryExA;
  decltype(&::GetProcAddress) GetProcAddress;
  decltype(&::FreeLibrary) FreeLibrary;
  decltype(&::GetSystemDirectoryA) GetSystemDirectoryA;
  decltype(&::GetFileVersionInfoSizeA) GetFileVersionInfoSizeA;
  decltype(&::GetFileVersionInfoA) GetFileVersionInfoA;
  decltype(&::VerQueryValueA) VerQueryValueA;
  decltype(&::GlobalAlloc) GlobalAlloc;
  decltype(&::GlobalLock) GlobalLock;
  decltype(&::GlobalUnlock) GlobalUnlock;
  decltype(&::GlobalFree) GlobalFree;
  decltype(&::GetModuleFileNameA) GetModuleFileNameA;
  decltype(&::GetWindowsDirectoryA) GetWindowsDirectoryA;
  decltype(&::GetEnvironmentVariableA) GetEnvironmentVariableA;
  decltype(&::GetFileAttributesA) GetFileAttributesA;
  decltype(&::GetLastError) GetLastError;
  decltype(&::OutputDebugStringA) OutputDebugStringA;
};

}  // namespace gpbus::platform
