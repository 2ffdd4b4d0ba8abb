// The shipped DLL as an application sees it: loaded with LoadLibrary, its
// export table read from the loaded image and compared with the export
// table of the source, and every exported name called through
// GetProcAddress with its own calling convention.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "win32/call_measured.h"
#include "win32/export_names.h"

namespace {

using gpbus::test::Convention;
using gpbus::test::ExpectedFunctions;
using gpbus::test::ExportName;

std::set<std::string> ExpectedData() {
  std::set<std::string> names;
#define GPB_EXPORT(families, n, result, op, upper, params, args)
#define GPB_EXPORT_DATA(name) names.insert(#name);
#include "frame/export_table.inc"
#undef GPB_EXPORT
#undef GPB_EXPORT_DATA
  return names;
}

// One call of an operation with arguments whose result is known without a
// port driver.
struct TestCall {
  std::vector<CallWord> args;
  bool has_result;
  std::uint32_t result;
  std::uint32_t result_mask = 0xFFFFFFFF;  // the bits of eax the result has (0xFF for a byte)
};

CallWord Address(const void* p) { return reinterpret_cast<CallWord>(p); }

std::uint32_t g_status = 0;
char g_buffer[8] = {};
std::uint32_t g_count = 0;
std::uint8_t g_byte = 0;
const std::uint8_t g_commands[] = {0x3F, 0x5F};
std::uint32_t g_debug_record[67];
std::uint8_t g_bytes[4] = {};

const std::map<std::string, TestCall>& TestCalls() {
  static const std::map<std::string, TestCall> calls = {
      {"initialize", {{21, 0}, false, 0}},  // no port driver: nothing happens
      {"boardselect", {{1}, false, 0}},    // board 1 does not exist: ignored
      {"inp", {{4}, true, 0}},           // no port driver: reads give 0
      {"outp", {{7, 0x0D}, true, 0}},
      {"transmit", {{Address("MTA"), 3, Address(&g_status)}, true, 8}},  // no port driver
      {"settimeout", {{3000}, false, 0}},
      // Message exchange, without a port driver: 8, and the waits with null pointers return 0.
      {"send", {{5, Address("A"), 1, Address(&g_status)}, true, 8}},
      {"receive", {{Address(g_buffer), 8, Address(&g_count), Address(&g_status)}, true, 8}},
      {"enter", {{Address(g_buffer), 8, Address(&g_count), 5, Address(&g_status)}, true, 8}},
      {"spoll", {{5, Address(&g_byte), Address(&g_status)}, true, 8}},
      {"ppoll", {{Address(&g_byte)}, false, 0}},
      {"srq", {{}, true, 0, 0xFF}},  // no port driver: no SRQ
      {"srqevent", {{}, true, 0, 0xFF}},
      {"waitSRQ", {{0}, true, 0}},
      {"waitSRQDevice", {{5, 0, 0}, true, 0}},
      {"setport", {{0, 0xFF}, false, 0}},  // a port below 256: ignored
      {"setportext", {{0, 0x2B8, 1}, false, 0}},
      {"setcrystal", {{0, 8}, false, 0}},
      {"setoutputEOS", {{0x0A, 0}, false, 0}},
      {"setinputEOS", {{0x0A}, false, 0}},
      {"enable_488ex", {{0}, false, 0}},
      {"enable_488sd", {{0, 0}, false, 0}},  // no port driver: nothing happens
      {"setatnmode", {{0}, true, 0}},
      {"feature", {{100}, true, 0x2B8}},     // board 0 at the default port
      {"commands", {{Address(g_commands), 2, Address(&g_status)}, true, 8}},  // no port driver
      {"atn", {{1, Address(&g_status)}, true, 8}},
      {"ren", {{0x80}, true, 0}},
      {"listener_present", {{5}, true, 0, 0xFF}},  // no port driver: no listener
      {"board_present", {{}, true, 0, 0xFF}},
      {"debugio488", {{Address(g_debug_record)}, false, 0}},
      {"tarray", {{Address(g_bytes), 4, 1, Address(&g_status)}, true, 8}},  // no port driver
      {"rarray", {{Address(g_bytes), 4, Address(&g_count), Address(&g_status)}, true, 8}},
      {"dmachannel", {{3}, false, 0}},
      {"dma2", {{Address(g_bytes), 4, 4, Address(&g_status)}, true, 8}},
  };
  return calls;
}

class Dll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { module_ = LoadLibraryA(gpbus::test::kDllName); }
  static void TearDownTestSuite() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  static HMODULE module_;
};
HMODULE Dll::module_ = nullptr;

std::set<std::string> ExportedNames(HMODULE module) {
  auto* base = reinterpret_cast<const std::uint8_t*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  std::set<std::string> result;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    result.insert(reinterpret_cast<const char*>(base + names[i]));
  }
  return result;
}

#if defined(_WIN64)
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif

TEST_F(Dll, IsAnImageOfTheProgramsWidthThatLoads) {
  ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError();
  auto* base = reinterpret_cast<const std::uint8_t*>(module_);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  EXPECT_EQ(nt->FileHeader.Machine, kMachine);
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(Dll, ExportsExactlyTheTable) {
  ASSERT_NE(module_, nullptr);
  std::set<std::string> expected = ExpectedData();
  expected.insert("DllMain");
  for (const ExportName& e : ExpectedFunctions()) expected.insert(e.name);
  EXPECT_EQ(ExportedNames(module_), expected);
}

TEST_F(Dll, SecondNamesAreTheSameEntries) {
  ASSERT_NE(module_, nullptr);
  std::map<std::pair<std::string, Convention>, FARPROC> first;
  for (const ExportName& e : ExpectedFunctions()) {
    FARPROC p = GetProcAddress(module_, e.name.c_str());
    ASSERT_NE(p, nullptr) << e.name;
    auto [it, inserted] = first.insert({{e.op, e.convention}, p});
    if (!inserted) {
      EXPECT_EQ(it->second, p) << e.name << " is another entry";
    }
  }
}

TEST_F(Dll, EveryNameRunsWithItsCallingConvention) {
  ASSERT_NE(module_, nullptr);
  for (const ExportName& e : ExpectedFunctions()) {
    SCOPED_TRACE(e.name);
    auto call = TestCalls().find(e.op);
    ASSERT_NE(call, TestCalls().end()) << "no test call for " << e.op;
    const TestCall& c = call->second;
    ASSERT_EQ(c.args.size() * 4, e.stack_bytes);
    void* fn = reinterpret_cast<void*>(GetProcAddress(module_, e.name.c_str()));
    ASSERT_NE(fn, nullptr);
    std::int32_t popped = -1;
    const auto result = static_cast<std::uint32_t>(
        CallMeasured(fn, c.args.data(), static_cast<std::uint32_t>(c.args.size()), &popped));
    EXPECT_EQ(popped, e.convention == Convention::kStdcall ? static_cast<int>(e.stack_bytes) : 0);
    if (c.has_result) {
      EXPECT_EQ(result & c.result_mask, c.result);
    }
  }
}

TEST_F(Dll, DataArraysAreFourWordsTheLibraryUses) {
  ASSERT_NE(module_, nullptr);
  for (const std::string& name : ExpectedData()) {
    auto* words = reinterpret_cast<std::uint16_t*>(GetProcAddress(module_, name.c_str()));
    ASSERT_NE(words, nullptr) << name;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(words[b], 0) << name << "[" << b << "]";
  }
}

// The version resource of the file at path: its strings, and the fixed
// part's version and file type.
struct VersionResource {
  std::map<std::string, std::string> strings;
  std::string version;
  DWORD file_type = 0;
};

bool ReadVersionResource(const char* path, VersionResource* resource) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return false;
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(path, 0, size, data.data())) return false;
  for (const char* name : {"CompanyName", "LegalCopyright", "ProductName", "ProductVersion", "FileVersion",
                           "FileDescription", "InternalName", "OriginalFilename"}) {
    void* value = nullptr;
    UINT length = 0;
    const std::string query = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (VerQueryValueA(data.data(), query.c_str(), &value, &length) && value != nullptr) {
      resource->strings[name] = static_cast<const char*>(value);
    }
  }
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), "\\", &fixed, &length)) return false;
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  resource->version = std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
                      std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
                      std::to_string(HIWORD(info->dwFileVersionLS));
  resource->file_type = info->dwFileType;
  return true;
}

// The DLL and the gpbus tool each carry a complete version resource.
TEST_F(Dll, CarriesItsVersionResource) {
  ASSERT_NE(module_, nullptr);
  char dll[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(module_, dll, MAX_PATH), 0u);
  const struct {
    const char* path;
    const char* file;
    DWORD type;
  } files[] = {{dll, gpbus::test::kDllName, static_cast<DWORD>(VFT_DLL)},
               {GPB_TOOL_EXE, GPB_TOOL_FILE, static_cast<DWORD>(VFT_APP)}};
  for (const auto& f : files) {
    VersionResource r;
    ASSERT_TRUE(ReadVersionResource(f.path, &r)) << f.path;
    EXPECT_EQ(r.strings["ProductName"], "GPBUSLIB") << f.file;
    EXPECT_EQ(r.strings["FileVersion"], GPB_VERSION) << f.file;
    EXPECT_EQ(r.strings["ProductVersion"], GPB_VERSION) << f.file;
    EXPECT_EQ(r.strings["OriginalFilename"], f.file);
    for (const char* name : {"CompanyName", "LegalCopyright", "FileDescription", "InternalName"}) {
      EXPECT_FALSE(r.strings[name].empty()) << f.file << " " << name;
    }
    EXPECT_EQ(r.version, GPB_VERSION) << f.file;
    EXPECT_EQ(r.file_type, f.type) << f.file;
  }
}

}  // namespace
