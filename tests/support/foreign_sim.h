// The simulated foreign GPIB library in the places the library looks for
// it, and control of the copy the library loaded.
#pragma once

#include <cstdint>
#include <string>

namespace gpbus::test {

enum class ForeignPlace {
  kByName,           // XGPIB-32.DLL along the loader's search
  kSystemDirectory,  // gpib-32.dll in the system directory
};

enum class ForeignBuild {
  kAccepted,    // CompanyName with an accepted prefix
  kRejected,    // another company
  kShort,       // a CompanyName shorter than six
  kIncomplete,  // one of the 23 names missing
};

// Copies a build there; returns the path of the copy.
std::string InstallForeignLibrary(ForeignPlace place, ForeignBuild build);
// The same under another file name (file_name with the system's suffix).
std::string InstallForeignLibraryAs(ForeignPlace place, ForeignBuild build, const std::string& file_name);
// Removes every copy that InstallForeignLibrary made.
void RemoveForeignLibraries();

// The simulation's control functions, in the same module the library loads
// from path. Loading it first lets a test set the simulation up before the
// library opens.
class ForeignSim {
 public:
  explicit ForeignSim(const std::string& path);
  ~ForeignSim();
  ForeignSim(const ForeignSim&) = delete;
  ForeignSim& operator=(const ForeignSim&) = delete;

  bool loaded() const { return module_ != nullptr; }
  void Reset();  // board 0 present, virtual time, empty log
  void SetBoards(std::uint32_t mask);
  void Fail(const char* call, int error, int times = 1);
  std::string Log() const;
  void ClearLog();
  std::string Trace(int board) const;
  // A function of the simulated library itself, to set up a board's state.
  void* Symbol(const char* name) const;

 private:
  void* module_ = nullptr;
};

}  // namespace gpbus::test
