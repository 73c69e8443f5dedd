#include "tpack/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, HexBothWays) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(tpack::HexLower(bytes), "000fa5ff");
  EXPECT_EQ(tpack::HexLower({}), "");
  for (const auto& [c, value] : {std::pair{'0', 0},
                                 {'9', 9},
                                 {'a', 10},
                                 {'F', 15},
                                 {'g', -1},
                                 {'/', -1},
                                 {':', -1},
                                 {'@', -1},
                                 {'G', -1},
                                 {'`', -1},
                                 {'\xff', -1}}) {
    EXPECT_EQ(tpack::HexDigitValue(c), value) << c;
  }
}

TEST(Text, AsciiCaseOnlyFoldsAsciiLetters) {
  EXPECT_EQ(tpack::AsciiLowered(".TPACK.Zip-ÄÉ[@]"), ".tpack.zip-ÄÉ[@]");
  EXPECT_TRUE(tpack::EqualsIgnoringAsciiCase("Display_Name", "display_NAME"));
  EXPECT_FALSE(tpack::EqualsIgnoringAsciiCase("name", "names"));
  EXPECT_FALSE(tpack::EqualsIgnoringAsciiCase("[", "{"));  // 0x5b and 0x7b differ by the case bit alone
}

// Each byte that starts no well-formed sequence is one U+FFFD of its own, and
// decoding goes on at the next byte: the JSON writer and the slug both rely on it.
TEST(Text, Utf8DecodingReplacesEachByteThatStartsNoSequence) {
  struct Case {
    std::string_view bytes;
    std::u32string decoded;
    std::size_t firstInvalid;
  };
  constexpr auto npos = std::string_view::npos;
  const Case cases[] = {
      {"", U"", npos},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001f600", npos},
      {"\xc0\xaf", U"\ufffd\ufffd", 0},  // overlong "/"
      {"\xe0\x80\xaf", U"\ufffd\ufffd\ufffd", 0},  // overlong, three bytes
      {"x\xed\xa0\x80", U"x\ufffd\ufffd\ufffd", 1},  // a surrogate
      {"\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd", 0},  // above U+10FFFF
      {"\xe2\x82"
       "A",
       U"\ufffd\ufffdA", 0},  // cut short by another character
      {"ok\xe2\x82", U"ok\ufffd\ufffd", 2},  // cut short by the end
      {"\xf5\xff\x80", U"\ufffd\ufffd\ufffd", 0},  // bytes that never start one
  };
  for (const auto& [bytes, decoded, firstInvalid] : cases) {
    EXPECT_EQ(tpack::DecodeUtf8(bytes), decoded) << testing::PrintToString(std::string(bytes));
    EXPECT_EQ(tpack::FirstInvalidUtf8(bytes), firstInvalid) << testing::PrintToString(std::string(bytes));
  }
  const auto euro = tpack::Utf8SequenceAt("\xe2\x82\xac and more");
  EXPECT_EQ(euro.length, 3u);
  EXPECT_EQ(euro.codePoint, U'\u20ac');

  std::string encoded;
  for (const char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0010ffff'}) tpack::AppendUtf8(encoded, cp);
  EXPECT_EQ(encoded, "a\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf");
}

}  // namespace
