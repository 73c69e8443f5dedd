/*
 * Tests slugify three ways: a table of fixed inputs and their expected slugs, a seeded random run,
 * and a pass over every code point checked against the Unicode character database. The random run
 * checks that slugifying a slug changes nothing and that slugs hold only lower-case ASCII letters,
 * digits, '-' and '_'. The last pass builds its inputs with utf8 and is skipped when the database
 * files are absent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "studio/slug.h"

namespace {

using studio::slugify;

// Picks the 1-to-4-byte UTF-8 form by range: U+00E9 gives 0xc0|(0xe9>>6)=0xc3, then
// 0x80|(0xe9&0x3f)=0xa9. Surrogates would be encoded too, so the exhaustive test skips them.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

TEST(Slugify, FollowsTheExamples) {
  struct Case {
    std::string_view in, out;
  };
  // Each white-space character inside becomes its own '-' ("a   b" gives "a---b"), ends are
  // trimmed first, and non-ASCII letters are dropped rather than transliterated.
  const Case cases[] = {
      {"Mi Pack", "mi-pack"},
      {"  Mi  Pack  ", "mi--pack"},
      {"Año Nuevo", "ao-nuevo"},
      {"Café Crème", "caf-crme"},
      {"pack.beta", "packbeta"},
      {"../x", "x"},
      {"a / b", "a--b"},
      {"my_pack-1", "my_pack-1"},
      {"a\tb", "ab"},
      {"Ñ", ""},
      {"a   b", "a---b"},
      {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to k
      {"\u0130stanbul", "istanbul"},  // I WITH DOT ABOVE lower-cases to i
      {"\u00A0\u3000 x \u2029\n", "x"},  // Unicode white space trimmed at both ends
      {"a\u00A0b", "ab"},  // and dropped inside
      {"a\\b/c", "abc"},
      {"..", ""},
      {"", ""},
      {" \xff ", ""},
      {"a \xff", "a-"},  // an invalid byte is not white space
      {"ＡＢＣ", ""},  // full-width letters are not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.out) << "input: " << c.in;
}

TEST(Slugify, IsIdempotentAndSafeOnRandomInput) {
  // The fixed seed gives the same 5000 inputs on every run. The alphabet mixes in a stray 0xff
  // byte and a cut-short three-byte sequence.
  std::mt19937 random(7);
  const std::string_view alphabet[] = {"a",  "Z", "9",      " ",      "-",      "_",    ".",        "/", "\\",
                                       "\t", "é", "\u212A", "\u0130", "\u00A0", "\xff", "\xe2\x80", "ß", "😀"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (auto n = length(random); n > 0; --n) text += alphabet[pick(random)];
    const auto slug = slugify(text);
    EXPECT_EQ(slugify(slug), slug) << "input: " << text;
    EXPECT_EQ(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
}

// Every code point against Unicode's own tables: its simple lower-case mapping
// from UnicodeData.txt and the White_Space property from PropList.txt.
TEST(Slugify, AgreesWithTheUnicodeCharacterDatabase) {
  std::ifstream data("/usr/share/unicode/UnicodeData.txt"), props("/usr/share/unicode/PropList.txt");
  if (!data || !props) GTEST_SKIP() << "Debian's unicode-data package is not installed";

  // Identity by default; only code points with a simple lower-case mapping are overwritten.
  std::vector<char32_t> lower(0x110000);
  for (char32_t cp = 0; cp < lower.size(); ++cp) lower[cp] = cp;
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string f; std::getline(row, f, ';');) fields.push_back(f);
    // Field 13 is the simple lower-case mapping. The check is size() > 13 because getline yields
    // no element for an empty last field.
    if (fields.size() > 13 && !fields[13].empty()) {
      lower[std::stoul(fields[0], nullptr, 16)] = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
    }
  }
  std::vector<bool> space(0x110000);
  for (std::string line; std::getline(props, line);) {
    if (line.find("; White_Space") == std::string::npos) continue;
    const auto first = std::stoul(line, nullptr, 16);
    auto last = first;
    // Range lines look like "0009..000D ; White_Space". Requiring ".." before the first ';' keeps
    // a ".." in the trailing comment from being read as a range.
    if (const auto dots = line.find(".."); dots != std::string::npos && dots < line.find(';')) {
      last = std::stoul(line.substr(dots + 2), nullptr, 16);
    }
    for (auto cp = first; cp <= last; ++cp) space[cp] = true;
  }

  // The characters a slug keeps once lower-cased, mirroring the allowed set of the random test.
  const auto kept = [](char32_t cp) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'-' || cp == U'_';
  };
  int checked = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    // Each code point sits between "x" and "X", so the trailing 'X' also checks lower-casing.
    // U+212A maps to 'k' and gives "xkx"; U+00A0 is white space and gives "xx".
    std::string expected = "x";
    if (cp == U' ') {
      expected += "-";
    } else if (!space[cp] && kept(lower[cp])) {
      expected += static_cast<char>(lower[cp]);
    }
    expected += "x";
    ASSERT_EQ(slugify("x" + utf8(cp) + "X"), expected) << "code point U+" << std::hex << static_cast<unsigned>(cp);
    if (space[cp]) {
      // White space at both ends is trimmed, and only "a" from the 'A' remains.
      ASSERT_EQ(slugify(utf8(cp) + "A" + utf8(cp)), "a") << std::hex << static_cast<unsigned>(cp);
    }
    ++checked;
  }
  // 0x110000 minus 2048 surrogates is 1,112,064, so this catches a loop that stopped early.
  EXPECT_GT(checked, 1000000);
}

}  // namespace
