#include "support/child_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpbuslib.h"
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace gpbus::test {

#if defined(_WIN32)
namespace {
std::vector<HANDLE> g_children;
}

int RunSelf(const std::vector<std::string>& args, bool wait) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = std::string("\"") + self + "\"";
  for (const std::string& a : args) command += " \"" + a + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return -1;
  }
  CloseHandle(info.hThread);
  if (!wait) {
    g_children.push_back(info.hProcess);
    return 0;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

void WaitForChildren() {
  for (HANDLE h : g_children) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  g_children.clear();
}

std::string TempPath(const std::string& stem) {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + stem + "." + std::to_string(GetCurrentProcessId());
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

#else

namespace {
std::vector<pid_t> g_children;
}

int StartSelf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return pid;
}

int RunSelf(const std::vector<std::string>& args, bool wait) {
  const pid_t pid = StartSelf(args);
  if (pid < 0) return -1;
  if (!wait) {
    g_children.push_back(pid);
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WaitForChildren() {
  for (pid_t pid : g_children) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  g_children.clear();
}

std::string TempPath(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid());
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int ListenWithoutAnswering(const std::string& path) {
  std::remove(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

#endif

namespace {
struct NamedChildMode {
  const char* name;
  ChildModeFn run;
};
// Filled by static objects before main; a handful at most.
std::vector<NamedChildMode>& ChildModes() {
  static std::vector<NamedChildMode> modes;
  return modes;
}
}  // namespace

ChildMode::ChildMode(const char* name, ChildModeFn run) { ChildModes().push_back({name, run}); }

int RunChildMode(int argc, char** argv) {
  if (argc >= 2) {
    for (const NamedChildMode& mode : ChildModes()) {
      if (std::strcmp(argv[1], mode.name) == 0) return mode.run(argc, argv);
    }
  }
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--hold-lock") == 0) {
    platform::LockHandle lock = platform::LockOpen(argv[2]);
    // Long enough for a board that many processes contend for; a hang is ctest's to end.
    const platform::LockWaitResult got = platform::LockWait(lock, 120000);
    if (got != platform::LockWaitResult::kObtained && got != platform::LockWaitResult::kAbandoned) {
      return 3;
    }
    if (std::FILE* marker = std::fopen(argv[4], "w")) std::fclose(marker);
    const auto ms = static_cast<std::uint32_t>(std::atoi(argv[3]));
    if (argc == 6) {
      for (std::uint32_t slept = 0; slept < ms && !FileExists(argv[5]); ++slept) platform::SleepMs(1);
    } else {
      platform::SleepMs(ms);
    }
    std::_Exit(0);  // without releasing: the lock is abandoned
  }
  // A process of its own using the library on whatever port driver it finds.
  if (argc == 4 && std::strcmp(argv[1], "--outp") == 0) {
    ieee488_outp(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--inp") == 0) {
    return static_cast<int>(ieee488_inp(static_cast<std::uint16_t>(std::atoi(argv[2]))));
  }
  // Processes that share a board's record.
  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) {
    ieee488_boardselect(0);
    if (std::FILE* marker = std::fopen(argv[2], "w")) std::fclose(marker);
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "--hold-record") == 0) {
    platform::LockHandle lock = platform::LockOpen(argv[2]);
    auto* record = static_cast<unsigned char*>(platform::LockRecord(lock));
    if (record == nullptr || platform::LockWait(lock, 10000) != platform::LockWaitResult::kObtained) return 3;
    record[0] = static_cast<unsigned char>(std::atoi(argv[3]));
    platform::LockRelease(lock);
    if (std::FILE* marker = std::fopen(argv[4], "w")) std::fclose(marker);
    for (int slept = 0; slept < 120000 && !FileExists(argv[5]); ++slept) platform::SleepMs(1);
    std::_Exit(0);  // the handle is never closed: the system closes it
  }
  return -1;
}

}  // namespace gpbus::test
