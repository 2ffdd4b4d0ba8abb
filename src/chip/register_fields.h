// Registers and their bit fields, declared the way a datasheet lists them:
//
//   REG8(ADSR, 0x4)          a byte register at 0x4:   A_ADSR
//   FIELD(ADSR, CIC, 7, 1)   bit 7 of it:              R_ADSR_CIC_SHIFT, R_ADSR_CIC_LENGTH,
//                                                      R_ADSR_CIC_MASK (0x80, a u8)
//
// REG16 declares a word register; its masks are u16. A field that does not
// fit in its register does not compile.
#pragma once

#include "types.h"

namespace gpbus::regs {

template <typename T>
constexpr T FieldMask(unsigned shift, unsigned length) {
  return static_cast<T>(((1u << length) - 1u) << shift);
}

}  // namespace gpbus::regs

#define REG8(reg, address)                  \
  constexpr ::gpbus::u16 A_##reg = (address); \
  using R_##reg##_Type = ::gpbus::u8;

#define REG16(reg, address)                 \
  constexpr ::gpbus::u16 A_##reg = (address); \
  using R_##reg##_Type = ::gpbus::u16;

#define FIELD(reg, field, shift, length)                                                      \
  static_assert((length) > 0 && (shift) + (length) <= 8 * sizeof(R_##reg##_Type),            \
                #reg "." #field " lies outside its register");                                \
  constexpr unsigned R_##reg##_##field##_SHIFT = (shift);                                     \
  constexpr unsigned R_##reg##_##field##_LENGTH = (length);                                   \
  constexpr R_##reg##_Type R_##reg##_##field##_MASK =                                         \
      ::gpbus::regs::FieldMask<R_##reg##_Type>((shift), (length));

// The value of a field in v.
#define FIELD_EX(reg, field, v) \
  static_cast<R_##reg##_Type>(((v) & R_##reg##_##field##_MASK) >> R_##reg##_##field##_SHIFT)
