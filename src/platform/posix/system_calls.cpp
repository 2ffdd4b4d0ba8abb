// The POSIX system calls' table, filled with the system's functions.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system_calls.h"

namespace gpbus::platform {
namespace {

long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

constexpr SystemCalls kSystemCalls = {
    .clock_gettime = ::clock_gettime,
    .nanosleep = ::nanosleep,
    .gettid = ::gettid,
    .getpid = ::getpid,
    .shm_open = ::shm_open,
    .shm_unlink = ::shm_unlink,
    .ftruncate = ::ftruncate,
    .fstat = ::fstat,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .fcntl = ::fcntl,
    .getuid = ::getuid,
    .pthread_mutexattr_init = ::pthread_mutexattr_init,
    .pthread_mutexattr_setpshared = ::pthread_mutexattr_setpshared,
    .pthread_mutexattr_setrobust = ::pthread_mutexattr_setrobust,
    .pthread_mutexattr_settype = ::pthread_mutexattr_settype,
    .pthread_mutexattr_setprotocol = ::pthread_mutexattr_setprotocol,
    .pthread_mutexattr_destroy = ::pthread_mutexattr_destroy,
    .pthread_mutex_init = ::pthread_mutex_init,
    .pthread_mutex_trylock = ::pthread_mutex_trylock,
    .pthread_mutex_lock = ::pthread_mutex_lock,
    .pthread_mutex_timedlock = ::pthread_mutex_timedlock,
    .pthread_mutex_clocklock = ::pthread_mutex_clocklock,
    .pthread_mutex_unlock = ::pthread_mutex_unlock,
    .pthread_mutex_consistent = ::pthread_mutex_consistent,
    .socket = ::socket,
    .connect = ::connect,
    .send = ::send,
    .recv = ::recv,
    .poll = ::poll,
    .setsockopt = ::setsockopt,
    .stat = ::stat,
    .realpath = ::realpath,
    .close = ::close,
    .memfd_create = ::memfd_create,
    .sendmsg = ::sendmsg,
    .futex = Futex,
    .sched_yield = ::sched_yield,
    .dlopen = ::dlopen,
    .dlsym = ::dlsym,
    .dlclose = ::dlclose,
    .open = ::open,
    .fdopen = ::fdopen,
    .getline = ::getline,
    .fread = ::fread,
    .fclose = ::fclose,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .getenv = ::getenv,
};

constinit SystemCalls g_system_calls = kSystemCalls;

void ResetSystemCalls() { g_system_calls = kSystemCalls; }

}  // namespace gpbus::platform
