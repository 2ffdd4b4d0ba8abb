#include "foreign/foreign_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/ini_number.h"
#include "foreign/foreign_settings.h"

namespace gpbus {

ForeignApi g_foreign;

namespace {

constexpr u32 kSystemDirectoryBuffer = 240;
constexpr u32 kCompanyPrefixLength = 5;

template <typename T>
bool Bind(platform::ModuleHandle module, const char* name, T* slot, const char** missing) {
  void* address = platform::ModuleSymbol(module, name);
  *slot = reinterpret_cast<T>(address);
  if (address == nullptr && *missing == nullptr) *missing = name;
  return address != nullptr;
}

// The 23 names, in the order they are looked up; the first missing one into *missing.
bool BindAll(platform::ModuleHandle m, ForeignApi* api, const char** missing) {
  *missing = nullptr;
  return Bind(m, "user_ibsta", &api->user_ibsta, missing) && Bind(m, "user_iberr", &api->user_iberr, missing) &&
         Bind(m, "user_ibcnt", &api->user_ibcnt, missing) && Bind(m, "ibfindA", &api->ibfindA, missing) &&
         Bind(m, "ibpad", &api->ibpad, missing) && Bind(m, "ibrsc", &api->ibrsc, missing) &&
         Bind(m, "ibsic", &api->ibsic, missing) && Bind(m, "ibcmd", &api->ibcmd, missing) &&
         Bind(m, "ibln", &api->ibln, missing) && Bind(m, "ibtmo", &api->ibtmo, missing) &&
         Bind(m, "Send", &api->Send, missing) && Bind(m, "Receive", &api->Receive, missing) &&
         Bind(m, "ReadStatusByte", &api->ReadStatusByte, missing) && Bind(m, "PPoll", &api->PPoll, missing) &&
         Bind(m, "RcvRespMsg", &api->RcvRespMsg, missing) &&
         Bind(m, "SendDataBytes", &api->SendDataBytes, missing) && Bind(m, "TestSRQ", &api->TestSRQ, missing) &&
         Bind(m, "ibcac", &api->ibcac, missing) && Bind(m, "ibgts", &api->ibgts, missing) &&
         Bind(m, "ibsre", &api->ibsre, missing) && Bind(m, "ibask", &api->ibask, missing) &&
         Bind(m, "ibrsv", &api->ibrsv, missing) && Bind(m, "ibwait", &api->ibwait, missing);
}

// The line of a failed load, built as each step fails.
constexpr char kProblemHead[] = "GPBUSLIB: no foreign GPIB library: ";
struct Problem {
  char text[kLoadProblemSize];
  u32 length;
};

void Note(Problem* problem, const char* library, const char* why) {
  const bool first = problem->length == 0;
  if (problem->length >= sizeof problem->text - 1) return;
  const int n = std::snprintf(problem->text + problem->length, sizeof problem->text - problem->length,
                              "%s%s %s", first ? kProblemHead : "; ", library, why);
  if (n > 0) problem->length = std::min<u32>(problem->length + static_cast<u32>(n), sizeof problem->text - 1);
}

// The loader's reason for a load that found nothing.
void NoteLoadProblem(Problem* problem, const char* library) {
  char why[96];
  platform::ModuleLoadProblem(why, sizeof why);
  Note(problem, library, why);
}

// The name of the library found, for a line about it.
struct Found {
  char name[kSystemDirectoryBuffer + kForeignLibraryNameSize];
};

void Remember(Found* found, const char* name) { std::snprintf(found->name, sizeof found->name, "%s", name); }

// The system directory's copy, accepted only from a known company.
platform::ModuleHandle LoadFromSystemDirectory(Problem* problem, Found* found) {
  char path[kSystemDirectoryBuffer + sizeof kForeignLibraryInSystem + 1];
  const u32 length = platform::SystemDirectory(path, kSystemDirectoryBuffer);
  if (length == 0) {
    Note(problem, kForeignLibraryInSystem, "not looked for: no system directory");
    return nullptr;
  }
  u32 end = length;
  if (path[end - 1] != '\\' && path[end - 1] != '/') path[end++] = platform::kPathSeparator;
  std::memcpy(path + end, kForeignLibraryInSystem, sizeof kForeignLibraryInSystem);
  char company[64];
  u32 reported = 0;
  if (!platform::FileCompanyName(path, company, sizeof company, &reported)) {
    Note(problem, path, "not found, or without a CompanyName in its version resource");
    return nullptr;
  }
  if (!CompanyNameAccepted(company, reported)) {
    Note(problem, path, "not taken: its CompanyName is from no accepted company");
    return nullptr;
  }
  platform::ModuleHandle module = platform::ModuleLoadByPath(path);
  if (module == nullptr) NoteLoadProblem(problem, path);
  Remember(found, path);
  return module;
}

// The library the settings name: a path, or a name for the search.
platform::ModuleHandle LoadNamed(const char* name, Problem* problem, Found* found) {
  const bool path = std::strchr(name, '\\') != nullptr || std::strchr(name, '/') != nullptr;
  platform::ModuleHandle module = path ? platform::ModuleLoadByPath(name) : platform::ModuleLoadByName(name);
  if (module == nullptr) {
    char library[kForeignLibraryNameSize + 40];
    std::snprintf(library, sizeof library, "%s (%s in ZAN488.INI)", name, kForeignLibraryKey);
    NoteLoadProblem(problem, library);
  }
  Remember(found, name);
  return module;
}

// The library to use: the one the settings name, else the two of the usual search.
platform::ModuleHandle FindForeignLibrary(Problem* problem, Found* found) {
  if (kForeignLibraryNamedInSettings) {
    char name[kForeignLibraryNameSize];
    if (platform::ReadProfileString("CONFIG", kForeignLibraryKey, "", name, sizeof name, kSettingsFile) != 0) {
      return LoadNamed(name, problem, found);
    }
  }
  Remember(found, kForeignLibraryByName);
  platform::ModuleHandle module = platform::ModuleLoadByName(kForeignLibraryByName);
  if (module != nullptr) return module;
  NoteLoadProblem(problem, kForeignLibraryByName);
  return LoadFromSystemDirectory(problem, found);
}

void Fail(const Problem& problem) {
  static_assert(sizeof problem.text == sizeof g_foreign.load_problem);
  std::memcpy(g_foreign.load_problem, problem.text, sizeof problem.text);
  if (kForeignLibraryNamedInSettings) platform::DebugOutput(g_foreign.load_problem);
}

}  // namespace

bool CompanyNameAccepted(const char* value, u32 reported_length) {
  if (reported_length < kCompanyPrefixLength + 1) return false;
  for (const char* prefix : kAcceptedCompanyPrefixes) {
    if (std::memcmp(value, prefix, kCompanyPrefixLength) == 0) return true;
  }
  return false;
}

bool LoadForeignLibrary() {
  if (g_foreign.load_tried != 0) return g_foreign.module != nullptr;
  g_foreign.load_tried = 1;
  g_foreign.load_problem[0] = '\0';
  Problem problem{};
  Found found{};
  platform::ModuleHandle module = FindForeignLibrary(&problem, &found);
  if (module == nullptr) {
    Fail(problem);
    return false;
  }
  ForeignApi api;
  const char* missing = nullptr;
  if (!BindAll(module, &api, &missing)) {
    char lacks[64];
    std::snprintf(lacks, sizeof lacks, "lacks \"%s\"", missing != nullptr ? missing : "?");
    Note(&problem, found.name, lacks);
    platform::ModuleFree(module);
    Fail(problem);
    return false;
  }
  api.module = module;
  api.load_tried = 1;
  g_foreign = api;
  return true;
}

void UnloadForeignLibrary() {
  platform::ModuleFree(g_foreign.module);
  g_foreign = ForeignApi{};
}

ForeignAddr MakeForeignAddr(i32 address) {
  if (address < 100) return static_cast<ForeignAddr>(address);
  const i32 primary = address / 100;
  const i32 secondary = address % 100;
  return static_cast<ForeignAddr>((primary & 0xFF) | ((0x60 + secondary) & 0xFF) << 8);
}

}  // namespace gpbus
