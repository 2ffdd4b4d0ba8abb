// Named board locks on Win32: named mutexes, one per name for every process
// of the session, each with a named file mapping beside it for the record
// the processes share (zero-filled when created, gone with its last handle).
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/system_calls.h"

namespace gpbus::platform {
namespace {

struct NamedLock {
  HANDLE mutex;
  HANDLE mapping;  // nullptr: no record
  void* record;
};

constexpr char kRecordSuffix[] = ".record";  // kernel objects of one name must be of one kind

void OpenRecord(const char* name, NamedLock* lock) {
  char mapping_name[128];
  const std::size_t n = std::strlen(name);
  if (n + sizeof kRecordSuffix > sizeof mapping_name) return;
  std::memcpy(mapping_name, name, n);
  std::memcpy(mapping_name + n, kRecordSuffix, sizeof kRecordSuffix);
  lock->mapping = g_system_calls.CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                    kLockRecordSize, mapping_name);
  if (lock->mapping == nullptr) return;
  lock->record = g_system_calls.MapViewOfFile(lock->mapping, FILE_MAP_ALL_ACCESS, 0, 0, kLockRecordSize);
  if (lock->record == nullptr) {
    g_system_calls.CloseHandle(lock->mapping);
    lock->mapping = nullptr;
  }
}

HANDLE MutexOf(LockHandle lock) { return static_cast<NamedLock*>(lock)->mutex; }

}  // namespace

LockHandle LockOpen(const char* name) {
  HANDLE mutex = g_system_calls.CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) return nullptr;
  auto* lock = new (std::nothrow) NamedLock{mutex, nullptr, nullptr};
  if (lock == nullptr) {
    g_system_calls.CloseHandle(mutex);
    return nullptr;
  }
  OpenRecord(name, lock);
  return lock;
}

LockWaitResult LockWait(LockHandle lock, std::uint32_t ms) {
  if (lock == nullptr) return LockWaitResult::kFailed;
  switch (g_system_calls.WaitForSingleObject(MutexOf(lock), ms)) {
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
  if (lock != nullptr) g_system_calls.ReleaseMutex(MutexOf(lock));
}

void LockClose(LockHandle handle) {
  auto* lock = static_cast<NamedLock*>(handle);
  if (lock == nullptr) return;
  if (lock->record != nullptr) g_system_calls.UnmapViewOfFile(lock->record);
  if (lock->mapping != nullptr) g_system_calls.CloseHandle(lock->mapping);
  g_system_calls.CloseHandle(lock->mutex);
  delete lock;
}

std::uint32_t LockReclaimUnused(const char*) { return 0; }

void* LockRecord(LockHandle lock) { return lock == nullptr ? nullptr : static_cast<NamedLock*>(lock)->record; }

}  // namespace gpbus::platform
