#include "support/foreign_sim.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace gpbus::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_installed;

const char* BuildFile(ForeignBuild build) {
  switch (build) {
    case ForeignBuild::kAccepted: return "gpibsim-accepted";
    case ForeignBuild::kRejected: return "gpibsim-rejected";
    case ForeignBuild::kShort: return "gpibsim-short";
    case ForeignBuild::kIncomplete: return "gpibsim-incomplete";
  }
  return "";
}

#if defined(_WIN32)
// The test's own search directory, put at the head of the process's PATH
// once: along the library's search by name, and shared with no other test
// (the programs' own directory is every program's in bin/).
std::string SearchDirectoryOnPath() {
  static const std::string dir = [] {
    const char* env = std::getenv("GPBUS_TEST_SEARCH_DIR");
    const std::string search = env != nullptr ? env : "C:\\nonexistent";
    const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    std::string path(size, '\0');
    path.resize(GetEnvironmentVariableA("PATH", path.data(), size));
    SetEnvironmentVariableA("PATH", (search + ";" + path).c_str());
    return search;
  }();
  return dir;
}
#endif

std::string PlaceDirectory(ForeignPlace place) {
#if defined(_WIN32)
  char dir[MAX_PATH];
  if (place == ForeignPlace::kSystemDirectory) {
    GetSystemDirectoryA(dir, MAX_PATH);
    return dir;
  }
  return SearchDirectoryOnPath();
#else
  const char* env = std::getenv(place == ForeignPlace::kSystemDirectory ? "GPBUS_SYSDIR"
                                                                         : "GPBUS_TEST_SEARCH_DIR");
  return env != nullptr ? env : "/nonexistent";
#endif
}

template <typename F>
F Get(void* module, const char* name) {
  return reinterpret_cast<F>(platform::ModuleSymbol(module, name));
}

}  // namespace

std::string InstallForeignLibrary(ForeignPlace place, ForeignBuild build) {
  return InstallForeignLibraryAs(place, build, place == ForeignPlace::kSystemDirectory ? "gpib-32.dll" : "XGPIB-32.DLL");
}

std::string InstallForeignLibraryAs(ForeignPlace place, ForeignBuild build, const std::string& file_name) {
  const fs::path dir = PlaceDirectory(place);
  fs::create_directories(dir);
  const fs::path target = dir / file_name;
  const fs::path source = fs::path(GPB_SIM_DIR) / (std::string(BuildFile(build)) + GPB_SIM_SUFFIX);
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  g_installed.push_back(target.string());
  return target.string();
}

void RemoveForeignLibraries() {
  // Copies a crashed run may have left are removed too.
  g_installed.push_back((fs::path(PlaceDirectory(ForeignPlace::kByName)) / "XGPIB-32.DLL").string());
  g_installed.push_back((fs::path(PlaceDirectory(ForeignPlace::kSystemDirectory)) / "gpib-32.dll").string());
  for (const std::string& path : g_installed) {
    std::error_code error;
    fs::remove(path, error);
  }
  g_installed.clear();
}

ForeignSim::ForeignSim(const std::string& path) : module_(platform::ModuleLoadByPath(path.c_str())) {
  if (module_ != nullptr) Reset();
}

ForeignSim::~ForeignSim() { platform::ModuleFree(module_); }

void ForeignSim::Reset() {
  Get<void (*)()>(module_, "gpbsim_foreign_reset")();
  Get<void (*)(int)>(module_, "gpbsim_foreign_virtual_time")(1);
}

void ForeignSim::SetBoards(std::uint32_t mask) {
  Get<void (*)(std::uint32_t)>(module_, "gpbsim_foreign_set_boards")(mask);
}

void ForeignSim::Fail(const char* call, int error, int times) {
  Get<void (*)(const char*, int, int)>(module_, "gpbsim_foreign_fail")(call, error, times);
}

std::string ForeignSim::Log() const {
  auto log = Get<int (*)(char*, int)>(module_, "gpbsim_foreign_log");
  std::string text(static_cast<std::size_t>(log(nullptr, 0)) + 1, '\0');
  log(text.data(), static_cast<int>(text.size()));
  text.pop_back();
  return text;
}

void ForeignSim::ClearLog() { Get<void (*)()>(module_, "gpbsim_foreign_clear_log")(); }

std::string ForeignSim::Trace(int board) const {
  auto trace = Get<int (*)(int, char*, int)>(module_, "gpbsim_foreign_trace");
  std::string text(static_cast<std::size_t>(trace(board, nullptr, 0)) + 1, '\0');
  trace(board, text.data(), static_cast<int>(text.size()));
  text.pop_back();
  return text;
}

void* ForeignSim::Symbol(const char* name) const { return platform::ModuleSymbol(module_, name); }

}  // namespace gpbus::test
