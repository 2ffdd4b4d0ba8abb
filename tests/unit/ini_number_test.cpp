// Numbers from ZAN488.INI, through the system's settings-file reader.
#include <gtest/gtest.h>

#include <string>

#include "config/ini_number.h"
#include "support/settings_file.h"

namespace gpbus::test {
namespace {

class IniNumberTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveSettings(); }
};

TEST_F(IniNumberTest, ReadsValuesByTheNumberRules) {
  struct Case {
    const char* value;
    u32 expected;
  };
  const Case cases[] = {
      {"0x2e1", 0x2E1},
      {"0X2E1", 0x2E1},
      {"696", 696},
      {"  42  ", 42},          // blanks around the value are not part of it
      {"-1", 0},               // a minus sign stops the reading at once
      {"12AB", 12},
      {"0X", 0},
      {"0XG1", 0},
      {"0x1g", 1},
      {"1 2", 1},
      {"4294967295", 0xFFFFFFFF},
      {"4294967296", 0},       // wraps at 32 bits
      {"4294967297", 1},
      {"0x100000002", 2},
      {"0xffffffff", 0xFFFFFFFF},
      {"007", 7},
      {"x12", 0},
  };
  for (const Case& c : cases) {
    WriteSettings(std::string("[GPIB0]\nIO=") + c.value + "\n");
    EXPECT_EQ(ReadIniNumber("GPIB0", "IO", 77), c.expected) << "'" << c.value << "'";
  }
}

TEST_F(IniNumberTest, EmptyOrMissingGivesTheDefault) {
  WriteSettings("[GPIB0]\nIO=\nSTEP=   \n[CONFIG]\nDELAY=5\n");
  EXPECT_EQ(ReadIniNumber("GPIB0", "IO", 77), 77u);
  EXPECT_EQ(ReadIniNumber("GPIB0", "STEP", 78), 78u);
  EXPECT_EQ(ReadIniNumber("GPIB0", "NOKEY", 79), 79u);
  EXPECT_EQ(ReadIniNumber("GPIB1", "IO", 80), 80u);
  EXPECT_EQ(ReadIniNumber("CONFIG", "DELAY", 0), 5u);
  RemoveSettings();
  EXPECT_EQ(ReadIniNumber("CONFIG", "DELAY", 81), 81u);
}

TEST_F(IniNumberTest, NamesMatchWithoutRegardToCase) {
  WriteSettings("[gpib2]\nioStep=3\n");
  EXPECT_EQ(ReadIniNumber("GPIB2", "IOSTEP", 1), 3u);
}

TEST_F(IniNumberTest, ReadsAtMost49Characters) {
  // 48 zeros, then 12: the buffer of 50 holds the zeros and the 1.
  WriteSettings("[GPIB0]\nIO=" + std::string(48, '0') + "12\n");
  EXPECT_EQ(ReadIniNumber("GPIB0", "IO", 77), 1u);
}

}  // namespace
}  // namespace gpbus::test
