// The foreign back end against the simulated foreign GPIB library: loading
// and the company-name test, binding boards, status mapping, and the
// foreign branches of initialisation and of the register operations.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foreign/foreign_api.h"
#include "foreign/foreign_backend.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "platform/abi.h"
#include "platform/system_calls.h"
#include "support/foreign_fixture.h"
#include "support/settings_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace gpbus::test {
namespace {

// Is the file at path loaded in this process?
bool ModuleResident(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
#endif
}

TEST(MapForeignStatus, ErrorCodesEndAndTheStatusPointer) {
  i32 ibsta = 0, iberr = 0, ibcnt = 0;
  const ForeignApi saved = g_foreign;
  g_foreign.user_ibsta = &ibsta;
  g_foreign.user_iberr = &iberr;
  g_foreign.user_ibcnt = &ibcnt;
  struct Case {
    i32 ibsta;
    i32 iberr;
    u16 end_flag;
    u32 expected;
  };
  constexpr u32 kNotAddressed = GPBUS_STATUS_NOT_ADDRESSED, kTimeout = GPBUS_STATUS_TIMEOUT, kEnd = GPBUS_STATUS_END;
  const Case cases[] = {
      {0x0100, 0, 0, 0},        {0x8100, 3, 0, kNotAddressed}, {0x8100, 6, 0, kTimeout},
      {0x8100, 0, 0, kTimeout}, {0x2100, 0, 1, kEnd},          {0x2100, 0, 0, 0},
      {0xA100, 3, 1, kNotAddressed}, {0xA100, 2, 1, kTimeout}, {0x0100, 3, 1, 0},
  };
  for (const Case& c : cases) {
    ibsta = c.ibsta;
    iberr = c.iberr;
    u32 stored = 0xDEAD;
    EXPECT_EQ(MapForeignStatus(c.end_flag), c.expected) << std::hex << c.ibsta << " " << c.iberr;
    EXPECT_EQ(MapForeignStatus(c.end_flag, &stored), c.expected);
    EXPECT_EQ(stored, c.expected);
  }
  g_foreign = saved;
}

TEST(CompanyName, PrefixAndReportedLength) {
  struct Case {
    const char* value;
    u32 reported;
    bool accepted;
  };
  const Case cases[] = {
      {"GPBUS Test Equipment", 21, true}, {"IEEE-488 Works", 15, true}, {"GPBUS", 6, true},
      {"GPBUS", 5, false},  // reported shorter than 6: not compared at all
      {"gpbus test", 11, false}, {"Other Instruments", 18, false}, {"GPBU", 5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CompanyNameAccepted(c.value, c.reported), c.accepted) << c.value;
}

TEST(ForeignAddress, PrimaryAndSecondary) {
  EXPECT_EQ(MakeForeignAddr(5), 5);
  EXPECT_EQ(MakeForeignAddr(99), 99);
  EXPECT_EQ(MakeForeignAddr(305), 0x6503);
  EXPECT_EQ(MakeForeignAddr(3012), 0x6C1E);
}

// ---- loading

TEST_F(ForeignTest, ByNameLoadsWhateverItsCompany) {
  Install(ForeignPlace::kByName, ForeignBuild::kRejected);
  EnsureOpen();
  EXPECT_NE(g_foreign.module, nullptr);
  EXPECT_EQ(g_boards[0].foreign_board, 0);
}

TEST_F(ForeignTest, SystemDirectoryCopyNeedsAnAcceptedCompany) {
  struct Case {
    ForeignBuild build;
    bool loads;
  };
#if defined(_WIN32)
  const Case cases[] = {{ForeignBuild::kAccepted, true},
                        {ForeignBuild::kRejected, false},
                        {ForeignBuild::kShort, false}};
#else
  // Shared objects carry no version resource: the system copy is never taken.
  const Case cases[] = {{ForeignBuild::kAccepted, false}};
#endif
  for (const Case& c : cases) {
    ResetLibraryState();
    Install(ForeignPlace::kSystemDirectory, c.build);
    EnsureOpen();
    EXPECT_EQ(g_foreign.module != nullptr, c.loads);
    EXPECT_EQ(g_boards[0].foreign_board, c.loads ? 0 : -1);
    if (!c.loads) {
      EXPECT_EQ(sim->Log(), "") << "a rejected library is never called";
    }
    sim.reset();
  }
}

#if defined(_WIN32)
TEST_F(ForeignTest, CompanyNameOfTheVersionResource) {
  struct Case {
    ForeignBuild build;
    const char* company;
  };
  const Case cases[] = {{ForeignBuild::kAccepted, "GPBUS Test Equipment"},
                        {ForeignBuild::kRejected, "Other Instruments Ltd"},
                        {ForeignBuild::kShort, "GPBU"}};
  for (const Case& c : cases) {
    const std::string path = InstallForeignLibrary(ForeignPlace::kSystemDirectory, c.build);
    char company[64];
    u32 reported = 0;
    ASSERT_TRUE(platform::FileCompanyName(path.c_str(), company, sizeof company, &reported));
    EXPECT_STREQ(company, c.company);
    // The reported length counts the terminating NUL.
    EXPECT_EQ(reported, std::strlen(c.company) + 1);
    RemoveForeignLibraries();
  }
  char company[8];
  u32 reported = 99;
  EXPECT_FALSE(platform::FileCompanyName("C:\\no-such-file.dll", company, sizeof company, &reported));
  EXPECT_EQ(reported, 0u);
}
#endif

TEST_F(ForeignTest, MissingNameFreesTheModule) {
  const std::string path = InstallForeignLibrary(ForeignPlace::kByName, ForeignBuild::kIncomplete);
  EnsureOpen();
  EXPECT_EQ(g_foreign.module, nullptr);
  EXPECT_EQ(g_boards[0].foreign_board, -1);
  EXPECT_FALSE(ModuleResident(path));
}

TEST_F(ForeignTest, FailedLoadIsNotRetried) {
  EnsureOpen();
  EXPECT_EQ(g_foreign.module, nullptr);
  InstallForeignLibrary(ForeignPlace::kByName, ForeignBuild::kAccepted);
  EXPECT_FALSE(LoadForeignLibrary());
  UnloadForeignLibrary();  // process detach forgets the attempt
  EXPECT_TRUE(LoadForeignLibrary());
}

// ---- the 64-bit builds' library named in the settings

constexpr bool kNamedInSettings = sizeof(void*) == 8;

// A named library replaces the usual search: it is loaded or nothing is,
// and a failure names what was tried and why. The 32-bit DLL never reads
// the key.
TEST_F(ForeignTest, TheSixtyFourBitBuildsLoadTheLibraryTheSettingsName) {
  const std::string usual = InstallForeignLibrary(ForeignPlace::kByName, ForeignBuild::kAccepted);
  const std::string named = InstallForeignLibraryAs(ForeignPlace::kByName, ForeignBuild::kAccepted,
                                                    std::string("gpibsim-named") + GPB_SIM_SUFFIX);
  const std::string incomplete = InstallForeignLibraryAs(ForeignPlace::kByName, ForeignBuild::kIncomplete,
                                                         std::string("gpibsim-lacking") + GPB_SIM_SUFFIX);
  const std::string missing = (std::filesystem::path(named).parent_path() / "no-such-gpib.dll").string();
  const std::string plain = std::string("gpibsim-named") + GPB_SIM_SUFFIX;
  struct Case {
    std::string setting;  // FDLIB64
    std::string loaded;   // the file the library loaded, empty: none
    std::vector<std::string> problem;  // in the line of a failure, in order
  };
  const std::vector<Case> cases = {
      {named, named, {}},
      {plain, named, {}},  // a name alone: along the usual search
      {missing, "", {"GPBUSLIB: no foreign GPIB library: ", missing, "FDLIB64 in ZAN488.INI"}},
      {incomplete, "", {incomplete, "lacks \"ibwait\""}},
      {"", usual, {}},  // no key: the usual search
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ResetLibraryState();
    WriteSettings(c.setting.empty() ? std::string("[CONFIG]\n") : "[CONFIG]\nFDLIB64=" + c.setting + "\n");
    EXPECT_EQ(LoadForeignLibrary(), !kNamedInSettings || !c.loaded.empty());
    if (!kNamedInSettings) {
      EXPECT_TRUE(ModuleResident(usual)) << "the 32-bit DLL's search, whatever the key says";
      continue;
    }
    EXPECT_EQ(ModuleResident(usual), c.loaded == usual);
    EXPECT_EQ(ModuleResident(named), c.loaded == named);
    EXPECT_FALSE(ModuleResident(incomplete));
    std::size_t at = 0;
    for (const std::string& part : c.problem) {
      at = std::string(g_foreign.load_problem).find(part, at);
      EXPECT_NE(at, std::string::npos) << "\"" << part << "\" not in: " << g_foreign.load_problem;
      if (at == std::string::npos) break;
    }
    if (c.problem.empty()) {
      EXPECT_STREQ(g_foreign.load_problem, "");
    }
    UnloadForeignLibrary();
  }
}

// Without a key, a failed search names both places it looked in.
TEST_F(ForeignTest, AFailedSearchNamesEachLibraryTried) {
  EXPECT_FALSE(LoadForeignLibrary());
  const std::string problem = g_foreign.load_problem;
  EXPECT_EQ(problem.rfind("GPBUSLIB: no foreign GPIB library: XGPIB-32.DLL ", 0), 0u) << problem;
  EXPECT_NE(problem.find(std::string(1, platform::kPathSeparator) + "gpib-32.dll "), std::string::npos) << problem;
}

#if defined(_WIN32)
std::vector<std::string> g_debug_lines;
void WINAPI KeepDebugLine(LPCSTR text) { g_debug_lines.push_back(text); }

// The 64-bit DLL says why it loaded no foreign library on the debug output;
// the 32-bit DLL stays silent, as it always was.
TEST_F(ForeignTest, TheSixtyFourBitDllSaysWhyOnTheDebugOutput) {
  g_debug_lines.clear();
  platform::SetSystemCall(&platform::SystemCalls::OutputDebugStringA, KeepDebugLine);
  WriteSettings("[CONFIG]\nFDLIB64=C:\\no\\such\\gpib.dll\n");
  EnsureOpen();
  platform::SetSystemCall(&platform::SystemCalls::OutputDebugStringA, nullptr);
  EXPECT_EQ(g_foreign.module, nullptr);
  if (kNamedInSettings) {
    ASSERT_EQ(g_debug_lines.size(), 1u);
    EXPECT_EQ(g_debug_lines[0],
              "GPBUSLIB: no foreign GPIB library: C:\\no\\such\\gpib.dll (FDLIB64 in ZAN488.INI) not found");
  } else {
    EXPECT_TRUE(g_debug_lines.empty());
  }
}

#if defined(_WIN64)
// The commonest mistake: a 32-bit library named for the 64-bit DLL (Wine's
// own 32-bit version.dll stands for one).
TEST_F(ForeignTest, AThirtyTwoBitLibraryIsNamedAsSuch) {
  char dir[MAX_PATH];
  const UINT n = GetSystemWow64DirectoryA(dir, MAX_PATH);
  ASSERT_GT(n, 0u) << "no 32-bit system directory in this prefix";
  const std::string library = std::string(dir, n) + "\\version.dll";
  WriteSettings("[CONFIG]\nFDLIB64=" + library + "\n");
  EXPECT_FALSE(LoadForeignLibrary());
  EXPECT_EQ(std::string(g_foreign.load_problem),
            "GPBUSLIB: no foreign GPIB library: " + library + " (FDLIB64 in ZAN488.INI) not a 64-bit library");
}
#endif
#endif

// ---- binding

TEST_F(ForeignTest, BoardSectionFdBindsThatBoardAndClearsItsPort) {
  WriteSettings("[GPIB1]\nFD=2\n[GPIB3]\nFD=-1\n");
  device->ReportBoard(1, 0x300, 1);
  Install(ForeignPlace::kByName, ForeignBuild::kAccepted, 0x0);
  EnsureOpen();
  EXPECT_EQ(g_boards[1].foreign_board, 2);
  EXPECT_EQ(g_boards[1].port_base, 0);
  EXPECT_EQ(g_boards[3].foreign_board, 0) << "-1 is a value, and reads as 0";
  EXPECT_EQ(g_boards[0].foreign_board, -1);
  EXPECT_EQ(g_boards[0].port_base, 0) << "foreign boards exist: no fallback";
}

TEST_F(ForeignTest, DefaultPortWithoutAChipBecomesForeign) {
  device->ReportBoard(0, 0x2B8, 1);
  Install(ForeignPlace::kByName, ForeignBuild::kAccepted, 0x1);
  EnsureOpen();
  EXPECT_EQ(g_boards[0].port_base, 0);
  EXPECT_EQ(g_boards[0].foreign_board, 0);
  EXPECT_NE(device->AccessTrace().find("R 6\nW 6 05\nR 6\nW 6 0A\nR 6\n"), std::string::npos)
      << device->AccessTrace();
}

TEST_F(ForeignTest, ForeignBoardsFollowTheNativeOnes) {
  device->ReportBoard(0, 0x2B8, 1);
  device->on_request = [latch = u8{0}](const DeviceRequest& r, u8* out) mutable -> std::optional<u32> {
    if (r.offset != 6) return std::nullopt;  // a chip at 0x2B8 whose register 6 reads back
    if (r.code == kCodePortOut8) latch = static_cast<u8>(r.value);
    if (r.code == kCodePortIn8) out[0] = latch;
    return r.code == kCodePortIn8 ? 1 : 0;
  };
  Install(ForeignPlace::kByName, ForeignBuild::kAccepted, 0x5);
  EnsureOpen();
  EXPECT_EQ(g_boards[0].port_base, 0x2B8);
  EXPECT_EQ(g_boards[0].foreign_board, -1);
  EXPECT_EQ(g_boards[1].foreign_board, 0);
  EXPECT_EQ(g_boards[2].foreign_board, 2);
  EXPECT_EQ(g_boards[3].foreign_board, -1);
  EXPECT_EQ(g_boards[3].port_base, 0);
}

TEST_F(ForeignTest, ConfigFdZeroLoadsNothingAndTestsNoPort) {
  WriteSettings("[CONFIG]\nFD=0\n[GPIB0]\nNOFIFO=1\n");
  device->ReportBoard(0, 0x2B8, 1);
  Install(ForeignPlace::kByName, ForeignBuild::kAccepted, 0x1);
  EnsureOpen();
  EXPECT_EQ(g_foreign.load_tried, 0);
  EXPECT_EQ(g_boards[0].foreign_board, -1);
  EXPECT_EQ(g_boards[0].port_base, 0x2B8);
  EXPECT_EQ(device->AccessTrace(), "");
  EXPECT_EQ(sim->Log(), "");
}

// ---- the foreign branches

TEST_F(ForeignBoardTest, AddressStatusComesFromIbwait) {
  auto ibrsc = Fn<i32(GPB_STDCALL*)(i32, i32)>("ibrsc");
  auto ibsic = Fn<i32(GPB_STDCALL*)(i32)>("ibsic");
  auto ibcmd = Fn<i32(GPB_STDCALL*)(i32, const void*, i32)>("ibcmd");
  auto ibgts = Fn<i32(GPB_STDCALL*)(i32, i32)>("ibgts");
  EXPECT_EQ(ieee488_inp(4), 0x40u) << "idle, ATN released";
  ibrsc(0, 1);
  ibsic(0);
  EXPECT_EQ(ieee488_inp(4), 0x80u) << "controller, ATN asserted";
  const u8 own_talk = 0x40;
  ibcmd(0, &own_talk, 1);
  EXPECT_EQ(ieee488_inp(4), 0x82u);
  ibgts(0, 0);
  EXPECT_EQ(ieee488_inp(4), 0xC2u);
  const std::string log = sim->Log();
  EXPECT_NE(log.find("ibwait(0, 0)\n"), std::string::npos) << log;
}

TEST_F(ForeignBoardTest, OtherRegistersCallNothingAndRegisterThreeRequestsService) {
  EXPECT_EQ(ieee488_inp(0), 0u);
  EXPECT_EQ(ieee488_inp(3), 0u);
  EXPECT_EQ(ieee488_outp(5, 0x13), 0u);
  EXPECT_EQ(sim->Log(), "");
  EXPECT_EQ(ieee488_outp(3, 0x1FF41), 0u);  // the low 16 bits, as a signed number
  EXPECT_EQ(ieee488_outp(3, 0x41), 0u);
  EXPECT_EQ(sim->Log(), "ibrsv(0, -191)\nibrsv(0, 65)\n");
  EXPECT_TRUE(device->Accesses().empty());
}

TEST_F(ForeignBoardTest, InitializeOpensThenMakesTheBoardController) {
  struct Case {
    i32 mode;
    const char* log;
  };
  const Case cases[] = {
      {0, "ibfindA(\"gpib0\")\nibpad(0, 21)\nibrsc(0, 1)\nibsic(0)\n"},
      {1, "ibfindA(\"gpib0\")\nibpad(0, 21)\nibrsc(0, 1)\nibsic(0)\n"},
      {2, "ibfindA(\"gpib0\")\nibpad(0, 21)\n"},
  };
  for (const Case& c : cases) {
    sim->ClearLog();
    EXPECT_EQ(ForeignInitialize(0, 21, c.mode), 0);
    EXPECT_EQ(sim->Log(), c.log) << c.mode;
  }
}

TEST_F(ForeignBoardTest, InitializeTouchesNoRegisterAndMarksTheBoard) {
  IEEE488_FLAGS[0] = 0x4011;
  device->Clear();
  ieee488_initialize(5, 0);
  EXPECT_TRUE(device->Accesses().empty());
  EXPECT_EQ(IEEE488_FLAGS[0], 0);
  EXPECT_EQ(g_boards[0].initialised, 1);
  EXPECT_EQ(sim->Log(), "ibfindA(\"gpib0\")\nibpad(0, 5)\nibrsc(0, 1)\nibsic(0)\n");
  sim->Fail("ibfindA", 0);
  g_boards[0].initialised = 0;
  ieee488_initialize(5, 0);
  EXPECT_EQ(g_boards[0].initialised, 1) << "a foreign failure is not reported";
}

TEST_F(ForeignBoardTest, InitializeFailures) {
  EXPECT_EQ(ForeignInitialize(1, 21, 0), -1) << "board 1 does not exist";
  EXPECT_EQ(sim->Log(), "ibfindA(\"gpib1\")\n");
  sim->Fail("ibsic", 5);
  EXPECT_EQ(ForeignInitialize(0, 21, 0), static_cast<i32>(GPBUS_STATUS_TIMEOUT));
  sim->Fail("ibsic", 3);
  EXPECT_EQ(ForeignInitialize(0, 21, 0), static_cast<i32>(GPBUS_STATUS_NOT_ADDRESSED));
}

}  // namespace
}  // namespace gpbus::test
