#include "tpack/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, HexBothWays) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(tpack::HexLower(bytes), "000fa5ff");
  EXPECT_EQ(tpack::HexLower({}), "");
  for (const auto& [c, value] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1},
                                 {'@', -1}, {'G', -1}, {'`', -1}, {'\xff', -1}}) {
    EXPECT_EQ(tpack::HexDigitValue(c), value) << c;
  }
}

TEST(Text, AsciiCaseOnlyFoldsAsciiLetters) {
  EXPECT_EQ(tpack::AsciiLowered(".TPACK.Zip-ÄÉ[@]"), ".tpack.zip-ÄÉ[@]");
  EXPECT_TRUE(tpack::EqualsIgnoringAsciiCase("Display_Name", "display_NAME"));
  EXPECT_FALSE(tpack::EqualsIgnoringAsciiCase("name", "names"));
  EXPECT_FALSE(tpack::EqualsIgnoringAsciiCase("[", "{"));  // 0x5b and 0x7b differ by the case bit alone
}

}  // namespace
