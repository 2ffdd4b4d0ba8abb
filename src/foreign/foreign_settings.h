// Settings of the foreign back end.
#pragma once

namespace gpbus {

// A foreign GPIB library found in the system directory is used only when
// its version resource's CompanyName begins with one of these (five
// characters each, compared byte for byte, the first before the second).
constexpr char kAcceptedCompanyPrefixes[2][6] = {"GPBUS", "IEEE-"};

// Tried first by plain name, through the system's safe search.
constexpr char kForeignLibraryByName[] = "XGPIB-32.DLL";
// Then this file in the system directory.
constexpr char kForeignLibraryInSystem[] = "gpib-32.dll";

// A 64-bit library can load only a 64-bit foreign library, which a maker
// may give another name: the 64-bit builds load the one named by this key
// of ZAN488.INI's CONFIG section, when it is there, in place of the two
// above (a name alone through the same search as the first, or a path).
// The 32-bit DLL never reads it.
constexpr char kForeignLibraryKey[] = "FDLIB64";
constexpr bool kForeignLibraryNamedInSettings = sizeof(void*) == 8;
constexpr unsigned kForeignLibraryNameSize = 240;

}  // namespace gpbus
