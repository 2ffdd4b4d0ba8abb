// IEEE 488.1 multiline messages: the bytes sent with ATN asserted.
#pragma once

#include <string>

#include "sim_types.h"

namespace gpbus::sim {

constexpr u8 kGtl = 0x01;  // go to local
constexpr u8 kSdc = 0x04;  // selected device clear
constexpr u8 kPpc = 0x05;  // parallel poll configure
constexpr u8 kGet = 0x08;  // group execute trigger
constexpr u8 kTct = 0x09;  // take control
constexpr u8 kLlo = 0x11;  // local lockout
constexpr u8 kDcl = 0x14;  // device clear
constexpr u8 kPpu = 0x15;  // parallel poll unconfigure
constexpr u8 kSpe = 0x18;  // serial poll enable
constexpr u8 kSpd = 0x19;  // serial poll disable
constexpr u8 kListenBase = 0x20;
constexpr u8 kUnl = 0x3F;
constexpr u8 kTalkBase = 0x40;
constexpr u8 kUnt = 0x5F;
constexpr u8 kSecondaryBase = 0x60;
constexpr u8 kPpeBase = 0x60;  // after PPC: 0x60 + sense 0x08 + line
constexpr u8 kPpd = 0x70;
constexpr u8 kAddressMask = 0x1F;

constexpr bool IsListenAddress(u8 b) { return (b & 0x7F) >= 0x20 && (b & 0x7F) <= 0x3E; }
constexpr bool IsTalkAddress(u8 b) { return (b & 0x7F) >= 0x40 && (b & 0x7F) <= 0x5E; }
constexpr bool IsSecondary(u8 b) { return (b & 0x7F) >= 0x60; }
constexpr bool IsPrimaryCommand(u8 b) { return (b & 0x7F) < 0x60; }

// The trace's name for a command byte; after_ppc names the secondary group
// as PPE and PPD.
std::string CommandName(u8 b, bool after_ppc);

}  // namespace gpbus::sim
