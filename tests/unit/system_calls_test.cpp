// The seam's system calls' table: failures of the system made on purpose,
// and what the library does with them. A failing board lock fails every
// operation on its board before the bus is touched; a settings file that
// cannot be opened reads as defaults; a foreign library that cannot be
// loaded leaves every board native.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "config/ini_number.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/system_calls.h"
#include "support/foreign_fixture.h"
#include "support/settings_file.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <errno.h>
#endif

namespace gpbus::test {
namespace {

using platform::SystemCalls;

// One load the library asked the system for.
struct Load {
  std::string name;
  int flags;
  bool operator==(const Load&) const = default;
};

void PrintTo(const Load& load, std::ostream* out) { *out << load.name << " flags " << load.flags; }

// What the failing replacements below saw.
const char* g_failing_lock = "";
int g_settings_opens = 0;
std::vector<Load> g_loads;

// ---- the failing replacements, per side ----------------------------------------

#if defined(_WIN32)

HANDLE WINAPI CreateMutexFailing(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCSTR name) {
  if (name != nullptr && std::strstr(name, g_failing_lock) != nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return platform::kSystemCalls.CreateMutexA(security, owned, name);
}

// The profile reader as it answers when it cannot open the file.
DWORD WINAPI ProfileFileUnreadable(LPCSTR section, LPCSTR key, LPCSTR fallback, LPSTR out,
                                   DWORD size, LPCSTR) {
  ++g_settings_opens;
  return platform::kSystemCalls.GetPrivateProfileStringA(section, key, fallback, out, size,
                                                         "GPBUS-UNREADABLE.INI");
}

HMODULE WINAPI LoadLibraryFailing(LPCSTR name, HANDLE, DWORD flags) {
  g_loads.push_back({name, static_cast<int>(flags)});
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

void FailLockCreation(const char* name) {
  g_failing_lock = name;
  platform::SetSystemCall(&SystemCalls::CreateMutexA, CreateMutexFailing);
}
void FailSettingsFileOpen() {
  platform::SetSystemCall(&SystemCalls::GetPrivateProfileStringA, ProfileFileUnreadable);
}
void FailLibraryLoads() { platform::SetSystemCall(&SystemCalls::LoadLibraryExA, LoadLibraryFailing); }

constexpr auto kLoadCall = &SystemCalls::LoadLibraryExA;
constexpr int kLoadByName = 0;  // never: the search loads the copy it finds by its path
constexpr int kLoadByPath = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
constexpr bool kCompanyNamesExist = true;
constexpr bool kSearchLoadsByPath = true;

// The copy found by name.
std::string ByNameCopy() {
  // The test's search directory, along PATH (support/foreign_sim.cpp).
  const char* dir = std::getenv("GPBUS_TEST_SEARCH_DIR");
  return std::string(dir != nullptr ? dir : "") + "\\XGPIB-32.DLL";
}

#else

int ShmOpenFailing(const char* name, int flags, mode_t mode) {
  if (std::strstr(name, g_failing_lock) != nullptr) {
    errno = EACCES;
    return -1;
  }
  return platform::kSystemCalls.shm_open(name, flags, mode);
}

int OpenFailing(const char*, int, ...) {
  ++g_settings_opens;
  errno = EACCES;
  return -1;
}

void* DlopenFailing(const char* name, int flags) {
  g_loads.push_back({name, flags});
  return nullptr;
}

void FailLockCreation(const char* name) {
  g_failing_lock = name;
  platform::SetSystemCall(&SystemCalls::shm_open, ShmOpenFailing);
}
void FailSettingsFileOpen() { platform::SetSystemCall(&SystemCalls::open, OpenFailing); }
void FailLibraryLoads() { platform::SetSystemCall(&SystemCalls::dlopen, DlopenFailing); }

constexpr auto kLoadCall = &SystemCalls::dlopen;
constexpr int kLoadByName = RTLD_NOW | RTLD_LOCAL;
constexpr int kLoadByPath = RTLD_NOW | RTLD_LOCAL;
// Shared objects carry no version resource: the system directory's copy
// never passes the company-name test, so it is never loaded.
constexpr bool kCompanyNamesExist = false;
// dlopen searches by the plain name.
constexpr bool kSearchLoadsByPath = false;
std::string ByNameCopy() { return ""; }

#endif

// ---- the tests ---------------------------------------------------------------------

class SystemCallFailureTest : public ForeignTest {
 protected:
  void SetUp() override {
    g_failing_lock = "";
    g_settings_opens = 0;
    g_loads.clear();
    ForeignTest::SetUp();
  }
  void TearDown() override {
    platform::ResetSystemCalls();  // first, so that closing uses the system again
    ForeignTest::TearDown();
  }
};

TEST_F(SystemCallFailureTest, ReplacedCallsGoBackToTheSystem) {
  const auto system = platform::kSystemCalls.*kLoadCall;
  FailLibraryLoads();
  EXPECT_NE(platform::GetSystemCall(kLoadCall), system);
  platform::ResetSystemCalls();
  EXPECT_EQ(platform::GetSystemCall(kLoadCall), system);
  FailLibraryLoads();
  platform::SetSystemCall(kLoadCall, nullptr);
  EXPECT_EQ(platform::GetSystemCall(kLoadCall), system);
}

TEST_F(SystemCallFailureTest, ABoardWhoseLockWasNotCreatedFailsEveryOperationOffTheBus) {
  device->ReportBoard(0, 0x2B8, 0);
  device->ReportBoard(1, 0x300, 1);
  FailLockCreation("ZAN488MUTEX1");
  Open();
  ASSERT_NE(g_process.board_mutex[0], nullptr);
  EXPECT_EQ(g_process.board_mutex[1], nullptr);

  ieee488_boardselect(1);
  for (int call = 0; call < 2; ++call) {  // every later call, not only the first
    EXPECT_EQ(ieee488_inp(4), 0u);
    std::uint32_t status = 0;
    EXPECT_EQ(ieee488_transmit("UNL", 3, &status), kStatusTimeout);
  }
  EXPECT_TRUE(device->Requests().empty()) << device->AccessTrace();
  EXPECT_EQ(g_boards[1].initialised, 0);

  // Board 0's lock exists: its operations go on.
  ieee488_boardselect(0);
  device->Script(0, 4, {0x5A});
  EXPECT_EQ(ieee488_inp(4), 0x5Au);
  EXPECT_EQ(device->AccessTrace(), "R 4\n");
}

TEST_F(SystemCallFailureTest, AnUnreadableSettingsFileReadsAsItsDefaults) {
  WriteSettings(
      "[GPIB0]\nTIMEOUT=500\nATNMODE=1\nFORCEADDR=7\nNOFIFO=1\n"
      "[GPIB1]\nTIMEOUT=600\n"
      "[CONFIG]\nDELAY=3\nSRQPOLL=20\nOLDSPOLL=1\nNEWBI=0\nFD=0\n");
  struct Key {
    const char* section;
    const char* key;
    u32 fallback;
    u32 in_file;
  };
  const Key keys[] = {
      {"GPIB0", "TIMEOUT", 10000, 500}, {"GPIB0", "ATNMODE", 0, 1},   {"GPIB0", "FORCEADDR", 0, 7},
      {"GPIB0", "NOFIFO", 0, 1},        {"GPIB1", "TIMEOUT", 10000, 600}, {"CONFIG", "DELAY", 0, 3},
      {"CONFIG", "SRQPOLL", 10, 20},    {"CONFIG", "OLDSPOLL", 0, 1}, {"CONFIG", "NEWBI", 1, 0},
      {"CONFIG", "FD", 1, 0},
  };
  for (const Key& k : keys) {
    EXPECT_EQ(ReadIniNumber(k.section, k.key, k.fallback), k.in_file) << "readable: " << k.key;
  }

  FailSettingsFileOpen();
  for (const Key& k : keys) {
    EXPECT_EQ(ReadIniNumber(k.section, k.key, k.fallback), k.fallback) << "unreadable: " << k.key;
  }
  EXPECT_GT(g_settings_opens, 0);

  // And so does the library when it opens.
  Open();
  for (u32 b : {0u, 1u}) {
    EXPECT_EQ(g_boards[b].timeout_ms, 10000u) << b;
    EXPECT_EQ(g_boards[b].atn_mode, 0) << b;
    EXPECT_EQ(g_boards[b].force_addr, 0) << b;
    EXPECT_EQ(g_boards[b].no_fifo, 0) << b;
  }
  const ProcessSettings defaults;
  EXPECT_EQ(g_process.settings.unlock_delay_ms, defaults.unlock_delay_ms);
  EXPECT_EQ(g_process.settings.srq_poll_ms, defaults.srq_poll_ms);
  EXPECT_EQ(g_process.settings.old_spoll, defaults.old_spoll);
  EXPECT_EQ(g_process.settings.new_bi, defaults.new_bi);
}

std::string SystemDirectoryCopy() {
  char dir[260];
  const u32 n = platform::SystemDirectory(dir, sizeof dir);
  return std::string(dir, n) + platform::kPathSeparator + "gpib-32.dll";
}

// With the system's loader the installed library binds board 0; with every
// load failing no board is foreign, after the loads the library asked for.
class FailedLibraryLoadTest : public SystemCallFailureTest,
                              public ::testing::WithParamInterface<ForeignPlace> {};

TEST_P(FailedLibraryLoadTest, LeavesEveryBoardNative) {
  const ForeignPlace place = GetParam();
  Install(place, ForeignBuild::kAccepted, 0x1);
  const bool loadable = place == ForeignPlace::kByName || kCompanyNamesExist;
  std::vector<Load> expected;
  if (!kSearchLoadsByPath) {
    expected.push_back({"XGPIB-32.DLL", kLoadByName});
  } else if (place == ForeignPlace::kByName) {
    expected.push_back({ByNameCopy(), kLoadByPath});
  }
  if (place == ForeignPlace::kSystemDirectory && kCompanyNamesExist) {
    expected.push_back({SystemDirectoryCopy(), kLoadByPath});
  }

  EnsureOpen();
  EXPECT_EQ(g_boards[0].foreign_board, loadable ? 0 : -1) << "with the system's loader";

  ResetLibraryState();
  FailLibraryLoads();
  EnsureOpen();
  for (u32 b = 0; b < kBoardCount; ++b) EXPECT_EQ(g_boards[b].foreign_board, -1) << b;
  EXPECT_EQ(g_boards[0].port_base, 0x2B8) << "the fallback board";
  EXPECT_EQ(g_loads, expected);
}

INSTANTIATE_TEST_SUITE_P(Places, FailedLibraryLoadTest,
                         ::testing::Values(ForeignPlace::kByName, ForeignPlace::kSystemDirectory),
                         [](const ::testing::TestParamInfo<ForeignPlace>& info) {
                           return info.param == ForeignPlace::kByName ? "ByName"
                                                                      : "InTheSystemDirectory";
                         });

}  // namespace
}  // namespace gpbus::test
