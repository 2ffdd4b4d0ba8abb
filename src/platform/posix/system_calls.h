// The POSIX system functions the seam calls (see platform/system_calls.h).
// The types are written out rather than taken with decltype, so that they
// carry none of the C headers' noexcept and a test's replacement need not
// either.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

namespace gpbus::platform {

struct SystemCalls {
  // clock.cpp
  int (*clock_gettime)(clockid_t, timespec*);
  int (*nanosleep)(const timespec*, timespec*);
  // thread.cpp
  pid_t (*gettid)();
  pid_t (*getpid)();
  // named_lock.cpp
  int (*shm_open)(const char*, int, mode_t);
  int (*shm_unlink)(const char*);
  int (*ftruncate)(int, off_t);
  int (*fstat)(int, struct stat*);
  void* (*mmap)(void*, std::size_t, int, int, int, off_t);
  int (*munmap)(void*, std::size_t);
  int (*fcntl)(int, int, ...);
  uid_t (*getuid)();
  int (*pthread_mutexattr_init)(pthread_mutexattr_t*);
  int (*pthread_mutexattr_setpshared)(pthread_mutexattr_t*, int);
  int (*pthread_mutexattr_setrobust)(pthread_mutexattr_t*, int);
  int (*pthread_mutexattr_settype)(pthread_mutexattr_t*, int);
  int (*pthread_mutexattr_setprotocol)(pthread_mutexattr_t*, int);
  int (*pthread_mutexattr_destroy)(pthread_mutexattr_t*);
  int (*pthread_mutex_init)(pthread_mutex_t*, const pthread_mutexattr_t*);
  int (*pthread_mutex_trylock)(pthread_mutex_t*);
  int (*pthread_mutex_lock)(pthread_mutex_t*);
  int (*pthread_mutex_timedlock)(pthread_mutex_t*, const timespec*);
  int (*pthread_mutex_clocklock)(pthread_mutex_t*, clockid_t, const timespec*);
  int (*pthread_mutex_unlock)(pthread_mutex_t*);
  int (*pthread_mutex_consistent)(pthread_mutex_t*);
  // port_device.cpp (close also for named_lock.cpp)
  int (*socket)(int, int, int);
  int (*connect)(int, const sockaddr*, socklen_t);
  ssize_t (*send)(int, const void*, std::size_t, int);
  ssize_t (*recv)(int, void*, std::size_t, int);
  int (*poll)(pollfd*, nfds_t, int);
  int (*setsockopt)(int, int, int, const void*, socklen_t);
  int (*stat)(const char*, struct stat*);
  char* (*realpath)(const char*, char*);
  int (*close)(int);
  // port_device.cpp's request channel (with ftruncate, fcntl, mmap and munmap)
  int (*memfd_create)(const char*, unsigned int);
  ssize_t (*sendmsg)(int, const msghdr*, int);
  // FUTEX_WAIT and FUTEX_WAKE on a word shared between processes: the
  // system call's result (-1 with errno on failure).
  long (*futex)(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout);
  int (*sched_yield)();
  // module.cpp
  void* (*dlopen)(const char*, int);
  void* (*dlsym)(void*, const char*);
  int (*dlclose)(void*);
  // profile.cpp
  int (*open)(const char*, int, ...);
  std::FILE* (*fdopen)(int, const char*);
  ssize_t (*getline)(char**, std::size_t*, std::FILE*);
  std::size_t (*fread)(void*, std::size_t, std::size_t, std::FILE*);
  int (*fclose)(std::FILE*);
  DIR* (*opendir)(const char*);
  dirent* (*readdir)(DIR*);
  int (*closedir)(DIR*);
  // the environment: port_device.cpp, module.cpp, profile.cpp
  char* (*getenv)(const char*);
};

}  // namespace gpbus::platform
