#include "foreign/foreign_api.h"

#include <cstring>

#include "foreign/foreign_settings.h"

namespace gpbus {

ForeignApi g_foreign;

namespace {

constexpr u32 kSystemDirectoryBuffer = 240;
constexpr u32 kCompanyPrefixLength = 5;

template <typename T>
bool Bind(platform::ModuleHandle module, const char* name, T* slot) {
  void* address = platform::ModuleSymbol(module, name);
  *slot = reinterpret_cast<T>(address);
  return address != nullptr;
}

// The 23 names, in the order they are looked up.
bool BindAll(platform::ModuleHandle m, ForeignApi* api) {
  return Bind(m, "user_ibsta", &api->user_ibsta) && Bind(m, "user_iberr", &api->user_iberr) &&
         Bind(m, "user_ibcnt", &api->user_ibcnt) && Bind(m, "ibfindA", &api->ibfindA) &&
         Bind(m, "ibpad", &api->ibpad) && Bind(m, "ibrsc", &api->ibrsc) &&
         Bind(m, "ibsic", &api->ibsic) && Bind(m, "ibcmd", &api->ibcmd) &&
         Bind(m, "ibln", &api->ibln) && Bind(m, "ibtmo", &api->ibtmo) &&
         Bind(m, "Send", &api->Send) && Bind(m, "Receive", &api->Receive) &&
         Bind(m, "ReadStatusByte", &api->ReadStatusByte) && Bind(m, "PPoll", &api->PPoll) &&
         Bind(m, "RcvRespMsg", &api->RcvRespMsg) && Bind(m, "SendDataBytes", &api->SendDataBytes) &&
         Bind(m, "TestSRQ", &api->TestSRQ) && Bind(m, "ibcac", &api->ibcac) &&
         Bind(m, "ibgts", &api->ibgts) && Bind(m, "ibsre", &api->ibsre) &&
         Bind(m, "ibask", &api->ibask) && Bind(m, "ibrsv", &api->ibrsv) &&
         Bind(m, "ibwait", &api->ibwait);
}

// The system directory's copy, accepted only from a known company.
platform::ModuleHandle LoadFromSystemDirectory() {
  char path[kSystemDirectoryBuffer + sizeof kForeignLibraryInSystem + 1];
  const u32 length = platform::SystemDirectory(path, kSystemDirectoryBuffer);
  if (length == 0) return nullptr;
  u32 end = length;
  if (path[end - 1] != '\\' && path[end - 1] != '/') path[end++] = platform::kPathSeparator;
  std::memcpy(path + end, kForeignLibraryInSystem, sizeof kForeignLibraryInSystem);
  char company[64];
  u32 reported = 0;
  if (!platform::FileCompanyName(path, company, sizeof company, &reported)) return nullptr;
  if (!CompanyNameAccepted(company, reported)) return nullptr;
  return platform::ModuleLoadByPath(path);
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
  platform::ModuleHandle module = platform::ModuleLoadByName(kForeignLibraryByName);
  if (module == nullptr) module = LoadFromSystemDirectory();
  if (module == nullptr) return false;
  ForeignApi api;
  if (!BindAll(module, &api)) {
    platform::ModuleFree(module);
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
