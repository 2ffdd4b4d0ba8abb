#include "bus/multiline.h"

namespace gpbus::sim {

std::string CommandName(u8 b, bool after_ppc) {
  const u8 c = b & 0x7F;
  switch (c) {
    case kGtl: return "GTL";
    case kSdc: return "SDC";
    case kPpc: return "PPC";
    case kGet: return "GET";
    case kTct: return "TCT";
    case kLlo: return "LLO";
    case kDcl: return "DCL";
    case kPpu: return "PPU";
    case kSpe: return "SPE";
    case kSpd: return "SPD";
    case kUnl: return "UNL";
    case kUnt: return "UNT";
    default: break;
  }
  if (IsListenAddress(c)) return "LAD " + std::to_string(c & kAddressMask);
  if (IsTalkAddress(c)) return "TAD " + std::to_string(c & kAddressMask);
  if (IsSecondary(c)) {
    if (after_ppc) {
      if (c >= kPpd) return "PPD";
      return "PPE " + std::to_string(c & 0x0F);
    }
    return "SAD " + std::to_string(c & kAddressMask);
  }
  return "";
}

}  // namespace gpbus::sim
