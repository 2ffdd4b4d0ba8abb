// Ctrl-C and the signals that end a run. The signals are blocked in every
// thread and taken by one thread of their own, so that what they do is
// ordinary code: stopping the private bench, putting the terminal back,
// cancelling a wait through the library. Ctrl-C in an interactive session
// cancels: at the prompt it drops the line being typed, in a command it
// ends the library's wait in progress (ieee488_settimeout(0): a
// service-request wait ends through the library's cancel, every other
// wait at its next pass, its time-out then the shortest), and the time-out
// is set back once the command is over. Anywhere else Ctrl-C ends the run
// as the other signals do. On Windows, Ctrl-C ends the run as it always did.
#include <atomic>
#include <cstdint>
#include <mutex>

#include <chrono>
#include <thread>

#include "bench_link.h"
#include "tool.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#endif

namespace gpbus::tool {
namespace {

std::atomic<Phase> g_phase{Phase::kOther};
std::atomic<bool> g_cancels{false};
std::atomic<bool> g_cancelled{false};

#if !defined(_WIN32)
int g_prompt_pipe[2] = {-1, -1};
bool g_terminal_saved = false;
termios g_terminal{};

// A sleep that Ctrl-C ends early.
std::mutex g_sleep_mutex;
std::condition_variable g_sleep_wake;

void EndRun(int signal_number) {
  // What the run printed stays; what its calls would say once the bench is
  // gone (the driver no longer answering) is no news.
  std::fflush(stdout);
  std::fflush(stderr);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
  }
  DisconnectBench();  // the private bench, its socket and its folder
  if (g_terminal_saved) tcsetattr(0, TCSANOW, &g_terminal);
  // Ended by the signal, as the shell expects (130 for Ctrl-C).
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

void Cancel() {
  const bool first = !g_cancelled.exchange(true);
  {
    const std::lock_guard<std::mutex> lock(g_sleep_mutex);
    g_sleep_wake.notify_all();
  }
  if (first) CancelWaits(ToolBoard());
}

void Watch(sigset_t signals) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number != SIGINT || !g_cancels.load()) EndRun(signal_number);
    switch (g_phase.load()) {
      case Phase::kPrompt: {
        const char wake = 1;
        if (write(g_prompt_pipe[1], &wake, 1) < 0) {
          // A full pipe already holds a wake-up.
        }
        break;
      }
      case Phase::kCommand:
        Cancel();
        break;
      case Phase::kOther:
        break;
    }
  }
}
#endif

}  // namespace

void SetPhase(Phase phase) { g_phase.store(phase); }
void SetInterruptCancels(bool cancels) { g_cancels.store(cancels); }
bool Cancelled() { return g_cancelled.load(); }

#if !defined(_WIN32)
void StartSignalWatch() {
  if (isatty(0) != 0 && tcgetattr(0, &g_terminal) == 0) g_terminal_saved = true;
  if (pipe(g_prompt_pipe) != 0) g_prompt_pipe[0] = g_prompt_pipe[1] = -1;
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, s);
  // Blocked before any other thread starts, so every thread inherits it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(Watch, signals).detach();
}

int PromptInterruptFd() { return g_prompt_pipe[0]; }

void EndCancel() {
  if (!g_cancelled.load()) return;
  const int board = ToolBoard();
  const long long known = KnownTimeout(board);
  if (known >= 0) ieee488_settimeout(static_cast<std::uint32_t>(known));
  g_cancelled.store(false);
}

bool SleepUnlessCancelled(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_sleep_mutex);
  return !g_sleep_wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_cancelled.load(); });
}
#else
void StartSignalWatch() {}
int PromptInterruptFd() { return -1; }
void EndCancel() { g_cancelled.store(false); }
bool SleepUnlessCancelled(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}
#endif

}  // namespace gpbus::tool
