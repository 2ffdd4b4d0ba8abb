// The IEEE 488.1 multiline messages: the bytes sent with ATN asserted.
#pragma once

#include "types.h"

namespace gpbus {

constexpr u8 kCmdGoToLocal = 0x01;        // GTL
constexpr u8 kCmdSelectedClear = 0x04;    // SDC
constexpr u8 kCmdPollConfigure = 0x05;    // PPC
constexpr u8 kCmdTrigger = 0x08;          // GET
constexpr u8 kCmdTakeControl = 0x09;      // TCT
constexpr u8 kCmdLocalLockout = 0x11;     // LLO
constexpr u8 kCmdDeviceClear = 0x14;      // DCL
constexpr u8 kCmdPollUnconfigure = 0x15;  // PPU
constexpr u8 kCmdPollEnable = 0x18;       // SPE
constexpr u8 kCmdPollDisable = 0x19;      // SPD
constexpr u8 kCmdUnlisten = 0x3F;         // UNL
constexpr u8 kCmdUntalk = 0x5F;           // UNT
constexpr u8 kCmdPollDisableConfig = 0x70;  // PPD

constexpr u8 kListenBase = 0x20;     // listen addresses 0x20 to 0x3F
constexpr u8 kTalkBase = 0x40;       // talk addresses 0x40 to 0x5F (six bits are kept)
constexpr u8 kSecondaryBase = 0x60;  // secondary addresses 0x60 to 0x7F
constexpr u8 kPrimaryMask = 0x1F;
constexpr u8 kTalkMask = 0x3F;

// A device address names a device: a primary address 0 to 30, or primary
// * 100 + secondary with both 0 to 30. Any other would go out masked as
// some other device's, or as UNL or UNT.
constexpr i32 kMaxPrimary = 30;
constexpr i32 kMaxSecondary = 30;
constexpr bool DeviceAddressInRange(i32 address) {
  if (address < 0) return false;
  if (address < 100) return address <= kMaxPrimary;
  return address / 100 <= kMaxPrimary && address % 100 <= kMaxSecondary;
}

constexpr u8 ListenAddressByte(u32 n) { return static_cast<u8>(kListenBase | (n & kPrimaryMask)); }
constexpr u8 TalkAddressByte(u32 n) { return static_cast<u8>(kTalkBase | (n & kTalkMask)); }
constexpr u8 SecondaryAddressByte(u32 n) { return static_cast<u8>(kSecondaryBase | (n & kPrimaryMask)); }

}  // namespace gpbus
