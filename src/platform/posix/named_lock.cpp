// Named board locks on POSIX: a robust, recursive, process-shared mutex in a
// shared-memory object named after the lock. It gives what a Win32 named
// mutex gives: one lock per name for every process of the user, re-entrant
// for its owner, a wait limit, and "abandoned" when the owner died.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "platform/os.h"
#include "platform/system_calls.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace gpbus::platform {
namespace {

struct SharedLock {
  std::atomic<std::uint32_t> ready;  // 1 once the creator has set up the mutex
  pthread_mutex_t mutex;
};

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;  // as Win32 INFINITE
constexpr int kOpenWaitMs = 1000;                // how long to wait for a creator to finish

void ShmName(const char* name, char* out, std::size_t size) {
  // Per user, like the session namespace of unprefixed Win32 names.
  char clean[64];
  std::size_t n = 0;
  for (; name[n] != '\0' && n + 1 < sizeof clean; ++n) {
    const char c = name[n];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    clean[n] = plain ? c : '_';
  }
  clean[n] = '\0';
  std::snprintf(out, size, "/%s.%u", clean, static_cast<unsigned>(g_system_calls.getuid()));
}

SharedLock* MapShared(int fd) {
  void* p = g_system_calls.mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedLock*>(p);
}

SharedLock* Create(int fd) {
  if (g_system_calls.ftruncate(fd, sizeof(SharedLock)) != 0) return nullptr;
  SharedLock* lock = MapShared(fd);
  if (lock == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  g_system_calls.pthread_mutexattr_init(&attr);
  g_system_calls.pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  g_system_calls.pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  g_system_calls.pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = g_system_calls.pthread_mutex_init(&lock->mutex, &attr);
  g_system_calls.pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    g_system_calls.munmap(lock, sizeof(SharedLock));
    return nullptr;
  }
  lock->ready.store(1, std::memory_order_release);
  return lock;
}

SharedLock* OpenExisting(int fd) {
  // The creator may still be sizing or setting up the object.
  for (int waited = 0; waited < kOpenWaitMs; ++waited) {
    struct stat st {};
    if (g_system_calls.fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedLock))) break;
    OsSleepMs(1);
  }
  SharedLock* lock = MapShared(fd);
  if (lock == nullptr) return nullptr;
  for (int waited = 0; waited < kOpenWaitMs; ++waited) {
    if (lock->ready.load(std::memory_order_acquire) == 1) return lock;
    OsSleepMs(1);
  }
  g_system_calls.munmap(lock, sizeof(SharedLock));
  return nullptr;
}

// Waits at most ms on the monotonic clock. ThreadSanitizer does not see
// pthread_mutex_clocklock, so its builds wait on the real-time clock.
int TimedLock(pthread_mutex_t* mutex, std::uint32_t ms) {
#if defined(__SANITIZE_THREAD__)
  constexpr clockid_t kClock = CLOCK_REALTIME;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec until{};
  g_system_calls.clock_gettime(kClock, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
#if defined(__SANITIZE_THREAD__)
  return g_system_calls.pthread_mutex_timedlock(mutex, &until);
#else
  return g_system_calls.pthread_mutex_clocklock(mutex, kClock, &until);
#endif
}

}  // namespace

LockHandle LockOpen(const char* name) {
  char shm[96];
  ShmName(name, shm, sizeof shm);
  SharedLock* lock = nullptr;
  int fd = g_system_calls.shm_open(shm, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    lock = Create(fd);
  } else if (errno == EEXIST) {
    fd = g_system_calls.shm_open(shm, O_RDWR, 0);
    if (fd >= 0) lock = OpenExisting(fd);
  }
  if (fd >= 0) g_system_calls.close(fd);
  return lock;
}

LockWaitResult LockWait(LockHandle handle, std::uint32_t ms) {
  auto* lock = static_cast<SharedLock*>(handle);
  if (lock == nullptr) return LockWaitResult::kFailed;
  // Uncontended, the lock is taken without reading any clock.
  int rc = g_system_calls.pthread_mutex_trylock(&lock->mutex);
  if (rc == EBUSY && ms == kInfinite) {
    rc = g_system_calls.pthread_mutex_lock(&lock->mutex);
  } else if (rc == EBUSY && ms != 0) {
    rc = TimedLock(&lock->mutex, ms);
  }
  switch (rc) {
    case 0:
      return LockWaitResult::kObtained;
    case EOWNERDEAD:
      g_system_calls.pthread_mutex_consistent(&lock->mutex);
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer does not count an owner-dead wait as taking the mutex.
      __tsan_mutex_pre_lock(&lock->mutex, 0);
      __tsan_mutex_post_lock(&lock->mutex, 0, 0);
#endif
      return LockWaitResult::kAbandoned;
    case ETIMEDOUT:
    case EBUSY:
      return LockWaitResult::kTimedOut;
    default:
      return LockWaitResult::kFailed;
  }
}

void LockRelease(LockHandle handle) {
  if (handle != nullptr) g_system_calls.pthread_mutex_unlock(&static_cast<SharedLock*>(handle)->mutex);
}

void LockClose(LockHandle handle) {
  if (handle != nullptr) g_system_calls.munmap(handle, sizeof(SharedLock));
}

}  // namespace gpbus::platform
