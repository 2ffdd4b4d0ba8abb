// The search for the foreign library by name, under Wine: a copy in each of
// the usual places is found and loaded by its full path, in the usual
// order; a copy in the current directory, or reached through a relative
// directory of PATH, never is; and where the system knows no safe-search
// flags the copy found still loads.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foreign/foreign_api.h"
#include "platform/system_calls.h"
#include "support/foreign_sim.h"

namespace gpbus::test {
namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "XGPIB-32.DLL";

std::string ProgramDirectory() {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  return fs::path(std::string(self, n)).parent_path().string();
}
std::string SystemDirectory() {
  char dir[MAX_PATH];
  return std::string(dir, GetSystemDirectoryA(dir, MAX_PATH));
}
std::string WindowsDirectory() {
  char dir[MAX_PATH];
  return std::string(dir, GetWindowsDirectoryA(dir, MAX_PATH));
}
std::string TempDirectory(const char* stem) {
  char dir[MAX_PATH];
  const DWORD n = GetTempPathA(MAX_PATH, dir);
  const fs::path path = fs::path(std::string(dir, n)) / (std::string(stem) + std::to_string(GetCurrentProcessId()));
  fs::create_directories(path);
  return path.string();
}

// The full path of the file a module was loaded from.
std::string LoadedFrom(platform::ModuleHandle module) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), path, MAX_PATH);
  return std::string(path, n);
}

bool SamePath(const std::string& a, const std::string& b) {
  return lstrcmpiA(fs::path(a).lexically_normal().string().c_str(),
                   fs::path(b).lexically_normal().string().c_str()) == 0;
}

HMODULE WINAPI LoadWithoutSafeSearchFlags(LPCSTR name, HANDLE file, DWORD flags) {
  constexpr DWORD kSafeSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if ((flags & kSafeSearch) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // as Windows before those flags answers
    return nullptr;
  }
  return platform::kSystemCalls.LoadLibraryExA(name, file, flags);
}

class LibrarySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveForeignLibraries();  // nothing of the other tests' left in the usual places
    char dir[MAX_PATH];
    saved_directory_.assign(dir, GetCurrentDirectoryA(MAX_PATH, dir));
    const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    saved_path_.resize(size);
    saved_path_.resize(GetEnvironmentVariableA("PATH", saved_path_.data(), size));
    current_ = TempDirectory("gpbus-current");
    extra_ = TempDirectory("gpbus-path");
    SetCurrentDirectoryA(current_.c_str());
  }
  void TearDown() override {
    UnloadForeignLibrary();
    platform::ResetSystemCalls();
    SetCurrentDirectoryA(saved_directory_.c_str());
    SetEnvironmentVariableA("PATH", saved_path_.c_str());
    for (const std::string& copy : planted_) DeleteFileA(copy.c_str());
    std::error_code error;
    fs::remove_all(current_, error);
    fs::remove_all(extra_, error);
  }

  std::string Plant(const std::string& dir) {
    const fs::path source = fs::path(GPB_SIM_DIR) / "gpibsim-accepted.dll";
    const std::string target = (fs::path(dir) / kName).string();
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << target << ": " << error.message();
    planted_.push_back(target);
    return target;
  }
  void SetPath(const std::string& head) { SetEnvironmentVariableA("PATH", (head + ";" + saved_path_).c_str()); }
  void Unplant(const std::string& copy) {
    UnloadForeignLibrary();
    DeleteFileA(copy.c_str());
  }
  // The library's own load, once per test as once per process.
  std::string Load() {
    UnloadForeignLibrary();
    return LoadForeignLibrary() ? LoadedFrom(g_foreign.module) : std::string();
  }

  std::string saved_directory_;
  std::string saved_path_;
  std::string current_;
  std::string extra_;
  std::vector<std::string> planted_;
};

TEST_F(LibrarySearchTest, ACopyInEachUsualPlaceIsFound) {
  SetPath(extra_);
  const std::string places[] = {ProgramDirectory(), SystemDirectory(), WindowsDirectory(), extra_};
  for (const std::string& dir : places) {
    SCOPED_TRACE(dir);
    const std::string copy = Plant(dir);
    EXPECT_TRUE(SamePath(Load(), copy)) << "loaded from " << LoadedFrom(g_foreign.module);
    Unplant(copy);
  }
}

TEST_F(LibrarySearchTest, TheUsualPlacesInTheUsualOrder) {
  SetPath(extra_);
  const std::string places[] = {ProgramDirectory(), SystemDirectory(), WindowsDirectory(), extra_};
  for (const std::string& dir : places) Plant(dir);
  for (const std::string& dir : places) {
    SCOPED_TRACE(dir);
    const std::string copy = (fs::path(dir) / kName).string();
    EXPECT_TRUE(SamePath(Load(), copy)) << "loaded from " << LoadedFrom(g_foreign.module);
    Unplant(copy);
  }
}

TEST_F(LibrarySearchTest, ACopyInTheCurrentDirectoryIsNeverLoaded) {
  const std::string planted = Plant(current_);
  struct Case {
    const char* what;
    std::string path_head;
  };
  const Case cases[] = {
      {"alone", ""},
      {"PATH names it relatively", "."},
      {"PATH names it with an empty entry", ""},
      {"PATH names another relative directory first", "gpbus-nowhere;."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPath(c.path_head);
    EXPECT_EQ(Load(), "");
    EXPECT_EQ(GetModuleHandleA(planted.c_str()), nullptr);
  }
  // A copy in a usual place wins over the current directory's.
  SetPath(extra_);
  const std::string usual = Plant(extra_);
  EXPECT_TRUE(SamePath(Load(), usual)) << "loaded from " << LoadedFrom(g_foreign.module);
}

TEST_F(LibrarySearchTest, TheCopyFoundLoadsWhereTheSystemKnowsNoSafeSearch) {
  const std::string copy = Plant(ProgramDirectory());
  platform::SetSystemCall(&platform::SystemCalls::LoadLibraryExA, LoadWithoutSafeSearchFlags);
  EXPECT_TRUE(SamePath(Load(), copy));
}

}  // namespace
}  // namespace gpbus::test
