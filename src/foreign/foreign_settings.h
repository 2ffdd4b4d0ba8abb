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

}  // namespace gpbus
