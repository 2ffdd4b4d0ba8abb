// Named board locks on POSIX: a robust, recursive, process-shared mutex with
// priority inheritance in a shared-memory object named after the lock. It
// gives what a Win32 named mutex gives: one lock per name for every process
// of the user, re-entrant for its owner, a wait limit, "abandoned" when the
// owner died, and waiters served in turn (the kernel hands a released lock
// to its first waiter).
//
// Two open-file-description locks on the object's first bytes stand for
// what Win32 keeps in the kernel: byte 0 is held while a process sets the
// object up, so a creator that died part way leaves it to the next opener
// to set up again; byte 1 is held shared by every open handle, so an opener
// that gets it exclusively knows that no other handle is open, in any
// process (the kernel drops a dead process's locks), and clears the record
// beside the lock as Win32 gives a new file mapping. The last handle to
// close removes the name, as the kernel drops a Win32 object with its last
// handle, so that names made for one port driver or one test do not pile up;
// an opener that finds its object removed while it waited opens the name anew.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/os.h"
#include "platform/system_calls.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace gpbus::platform {
namespace {

struct SharedLock {
  std::atomic<std::uint32_t> ready;  // kReady once the mutex is set up
  pthread_mutex_t mutex;
  alignas(8) unsigned char record[kLockRecordSize];
};

// What this process holds of one lock.
struct NamedLock {
  SharedLock* shared;
  int fd;  // kept open: it carries this handle's lock on the users' byte
  char shm[96];
};

constexpr std::uint32_t kReady = 0x4B434F4C;  // "LOCK"
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;  // as Win32 INFINITE
constexpr off_t kSetupByte = 0;
// Where the system keeps shared-memory objects (shm_open's names).
constexpr char kShmDirectory[] = "/dev/shm";
// A bound on one reclaim's work: each name costs an open and a lock.
constexpr std::uint32_t kMostReclaimedAtOnce = 256;
constexpr off_t kUsersByte = 1;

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

// An open-file-description lock on one byte: F_RDLCK, F_WRLCK or F_UNLCK.
bool ByteLock(int fd, off_t byte, short type, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  const int command = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  int rc;
  do {
    rc = g_system_calls.fcntl(fd, command, &range);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// With the setup byte held: sizes and maps the object, and sets the mutex
// up unless a creator finished that.
SharedLock* SetUp(int fd) {
  struct stat st {};
  if (g_system_calls.fstat(fd, &st) != 0) return nullptr;
  if (st.st_size < static_cast<off_t>(sizeof(SharedLock)) &&
      g_system_calls.ftruncate(fd, sizeof(SharedLock)) != 0) {
    return nullptr;
  }
  void* p = g_system_calls.mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* shared = static_cast<SharedLock*>(p);
  if (shared->ready.load(std::memory_order_acquire) == kReady) return shared;
  pthread_mutexattr_t attr;
  g_system_calls.pthread_mutexattr_init(&attr);
  g_system_calls.pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  g_system_calls.pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  g_system_calls.pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  // Priority inheritance makes the kernel hand the lock to the first waiter
  // when its holder lets it go, so that a holder that takes it again at once
  // (back-to-back operations) cannot keep a waiter out for ever.
  g_system_calls.pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  const int rc = g_system_calls.pthread_mutex_init(&shared->mutex, &attr);
  g_system_calls.pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    g_system_calls.munmap(shared, sizeof(SharedLock));
    return nullptr;
  }
  std::memset(shared->record, 0, sizeof shared->record);
  shared->ready.store(kReady, std::memory_order_release);
  return shared;
}

// With the setup byte held: joins the handles open to the object, clearing
// the record when there are none.
bool Join(int fd, SharedLock* shared) {
  if (ByteLock(fd, kUsersByte, F_WRLCK, false)) {
    std::memset(shared->record, 0, sizeof shared->record);
    return ByteLock(fd, kUsersByte, F_RDLCK, false);
  }
  // Only an opener holding the setup byte takes the users' byte exclusively.
  return ByteLock(fd, kUsersByte, F_RDLCK, true);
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

SharedLock* SharedOf(LockHandle handle) { return static_cast<NamedLock*>(handle)->shared; }

// The object's name was removed by its last user while this opener waited for the setup byte.
bool Removed(int fd) {
  struct stat st {};
  return g_system_calls.fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// Opens the object of name with its setup byte held: -1 when that fails.
int OpenForSetUp(const char* shm) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = g_system_calls.shm_open(shm, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return -1;
    if (!ByteLock(fd, kSetupByte, F_WRLCK, true)) {
      g_system_calls.close(fd);
      return -1;
    }
    if (!Removed(fd)) return fd;
    g_system_calls.close(fd);  // and with it the setup byte
  }
  return -1;
}

}  // namespace

LockHandle LockOpen(const char* name) {
  auto* lock = new (std::nothrow) NamedLock{nullptr, -1, {}};
  if (lock == nullptr) return nullptr;
  ShmName(name, lock->shm, sizeof lock->shm);
  lock->fd = OpenForSetUp(lock->shm);
  if (lock->fd >= 0) {
    lock->shared = SetUp(lock->fd);
    if (lock->shared != nullptr && !Join(lock->fd, lock->shared)) {
      g_system_calls.munmap(lock->shared, sizeof(SharedLock));
      lock->shared = nullptr;
    }
    ByteLock(lock->fd, kSetupByte, F_UNLCK, false);
  }
  if (lock->shared == nullptr) {
    if (lock->fd >= 0) g_system_calls.close(lock->fd);
    delete lock;
    return nullptr;
  }
  return lock;
}

LockWaitResult LockWait(LockHandle handle, std::uint32_t ms) {
  if (handle == nullptr) return LockWaitResult::kFailed;
  pthread_mutex_t* mutex = &SharedOf(handle)->mutex;
  // Uncontended, the lock is taken without reading any clock.
  int rc = g_system_calls.pthread_mutex_trylock(mutex);
  if (rc == EBUSY && ms == kInfinite) {
    rc = g_system_calls.pthread_mutex_lock(mutex);
  } else if (rc == EBUSY && ms != 0) {
    rc = TimedLock(mutex, ms);
  }
  switch (rc) {
    case 0:
      return LockWaitResult::kObtained;
    case EOWNERDEAD:
      g_system_calls.pthread_mutex_consistent(mutex);
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer does not count an owner-dead wait as taking the mutex.
      __tsan_mutex_pre_lock(mutex, 0);
      __tsan_mutex_post_lock(mutex, 0, 0);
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
  if (handle != nullptr) g_system_calls.pthread_mutex_unlock(&SharedOf(handle)->mutex);
}

void LockClose(LockHandle handle) {
  auto* lock = static_cast<NamedLock*>(handle);
  if (lock == nullptr) return;
  if (ByteLock(lock->fd, kSetupByte, F_WRLCK, true)) {
    // No other handle open, in any process: the name goes with its last user.
    if (ByteLock(lock->fd, kUsersByte, F_WRLCK, false)) g_system_calls.shm_unlink(lock->shm);
    ByteLock(lock->fd, kSetupByte, F_UNLCK, false);
  }
  g_system_calls.munmap(lock->shared, sizeof(SharedLock));
  g_system_calls.close(lock->fd);  // and with it this handle's share of the users' byte
  delete lock;
}

std::uint32_t LockReclaimUnused(const char* prefix) {
  // The objects' names as ShmName makes them: the prefix, then ".<uid>".
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%u", static_cast<unsigned>(g_system_calls.getuid()));
  const std::size_t prefix_length = std::strlen(prefix);
  const std::size_t suffix_length = std::strlen(suffix);
  DIR* dir = g_system_calls.opendir(kShmDirectory);
  if (dir == nullptr) return 0;
  std::uint32_t removed = 0;
  std::uint32_t looked = 0;
  while (dirent* entry = g_system_calls.readdir(dir)) {
    const std::size_t length = std::strlen(entry->d_name);
    if (length <= prefix_length + suffix_length || std::strncmp(entry->d_name, prefix, prefix_length) != 0 ||
        std::strcmp(entry->d_name + length - suffix_length, suffix) != 0) {
      continue;
    }
    if (++looked > kMostReclaimedAtOnce) break;  // the rest at a later open
    char shm[sizeof(NamedLock::shm)];
    if (length + 2 > sizeof shm) continue;  // longer than any name of this library's
    shm[0] = '/';
    std::memcpy(shm + 1, entry->d_name, length + 1);
    const int fd = g_system_calls.shm_open(shm, O_RDWR, 0);
    if (fd < 0) continue;
    // As LockClose removes a name: nobody setting it up, no handle open.
    if (ByteLock(fd, kSetupByte, F_WRLCK, false)) {
      if (!Removed(fd) && ByteLock(fd, kUsersByte, F_WRLCK, false) && g_system_calls.shm_unlink(shm) == 0) ++removed;
      ByteLock(fd, kSetupByte, F_UNLCK, false);
    }
    g_system_calls.close(fd);
  }
  g_system_calls.closedir(dir);
  return removed;
}

void* LockRecord(LockHandle handle) { return handle == nullptr ? nullptr : SharedOf(handle)->record; }

}  // namespace gpbus::platform
