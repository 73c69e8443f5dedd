/*
 * Exercises the JSON reader behind ParseManifest, and the lower-level tpack::json::Parse walk over
 * Value objects. The reader checks the whole input's syntax and reports the line and column of the
 * first fault. Members the manifest keeps raw or does not know are checked too. Typed members then
 * fail with an error naming the member path and the type found. Keys match exactly, or else
 * regardless of case; null resets typed members; a repeated key replaces the earlier value; raw
 * members keep their exact text; nesting is capped at kMaxDepth.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "tpack/json.h"
#include "tpack/manifest.h"

namespace {

using tpack::Manifest;
using tpack::ParseManifest;
using tpack::json::RawJSON;

// Every document breaks the grammar somewhere. Many break it only inside a member stored raw
// ("mods", "repositories") or unknown ("unknown"). Each failure shows that the whole input is
// checked, not just the parts decoded into fields.
TEST(JsonReader, SyntaxErrorsAnywhereFailTheRead) {
  const std::string_view documents[] = {
      "",
      "   ",
      R"({"id": "a",})",
      R"({"id": "a"} x)",
      R"({"id": "a"}{})",
      R"({"mods": [1, 2,]})",  // inside a raw member
      R"({"mods": [{"a": 01}]})",  // leading zero inside a raw member
      R"({"repositories": {"a" 1}})",
      R"({"unknown": [NaN]})",  // inside an ignored member
      R"({"unknown": "tab	inside"})",  // raw control character in a string
      R"({'id': 'a'})",
      R"({"id": "a" /* comment */})",
      R"({"id": "\x41"})",
      R"({"mods": [)",
      "{\"id\": \"\xff\"}",  // invalid UTF-8
      "{\"id\": \"\xed\xa0\x80\"}",  // encoded surrogate
      R"({"format_version": +1})",
      R"({"format_version": 1.})",
      R"({"policy": {"hide_mods_ui": True}})",
  };
  for (const auto document : documents) {
    EXPECT_ERROR_PREFIX(ParseManifest(document), "json: syntax error") << "document: " << document;
  }
}

TEST(JsonReader, SyntaxErrorSaysWhere) {
  EXPECT_ERROR_TEXT(ParseManifest("{\n  \"id\": \"a\",\n  \"mods\": [1,,2]\n}"),
                    "json: syntax error at line 3, column 14: unexpected character or misplaced separator");
}

// Each document is valid JSON with a value of the wrong type. The error gives the member path,
// with a dot for an object member and brackets for an array index; a non-object root is called
// "document". A number with a fraction or exponent is never taken as an integer, not even 1e3. One
// past INT64_MAX is reported as out of range rather than as a wrong type.
TEST(JsonReader, WrongTypesFailTheWholeRead) {
  struct Case {
    std::string_view document;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"format_version": "1"})", "json: format_version: expected integer, found string"},
      {R"({"format_version": 1.5})", "json: format_version: expected integer, found number 1.5"},
      {R"({"format_version": 1e3})", "json: format_version: expected integer, found number 1e3"},
      {R"({"format_version": 9223372036854775808})", "json: format_version: integer 9223372036854775808 out of range"},
      {R"({"assets": {}})", "json: assets: expected array, found object"},
      {R"({"assets": ["a", 1]})", "json: assets[1]: expected string, found number"},
      {R"({"policy": []})", "json: policy: expected object, found array"},
      {R"({"policy": {"hide_mods_ui": "true"}})", "json: policy.hide_mods_ui: expected boolean, found string"},
      {R"({"id": 5})", "json: id: expected string, found number"},
      {R"([])", "json: document: expected object, found array"},
      {R"("manifest")", "json: document: expected object, found string"},
  };
  for (const auto& c : cases) EXPECT_ERROR_TEXT(ParseManifest(c.document), c.error);
}

// INT64_MIN's magnitude is one more than INT64_MAX, so both ends are checked. "-0" is accepted and
// reads as 0.
TEST(JsonReader, IntegersAtTheLimitsAreRead) {
  EXPECT_EQ(ParseManifest(R"({"format_version": -9223372036854775808})")->FormatVersion, INT64_MIN);
  EXPECT_EQ(ParseManifest(R"({"format_version": 9223372036854775807})")->FormatVersion, INT64_MAX);
  EXPECT_EQ(ParseManifest(R"({"format_version": -0})")->FormatVersion, 0);
}

// "ID", "Display_NAME", "POLICY", "Hide_Mods_UI" and "Mods" find their fields without an exact
// case match. "idx", which only begins like "id", is skipped like "unknown".
TEST(JsonReader, KeysMatchExactlyThenRegardlessOfCase) {
  const auto m = ParseManifest(R"({"ID": "x", "Display_NAME": "Y", "POLICY": {"Hide_Mods_UI": true},
                                  "Mods": [1], "unknown": {"deep": [true]}, "idx": "ignored"})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->ID, "x");
  EXPECT_EQ(m->DisplayName, "Y");
  EXPECT_TRUE(m->Policy.HideModsUI);
  EXPECT_EQ(m->Mods, RawJSON("[1]"));
}

TEST(JsonReader, EscapedKeysAreMatchedUnescaped) { EXPECT_EQ(ParseManifest(R"({"\u0069d": "x"})")->ID, "x"); }

// A null resets a typed member to its default: empty string, 0, a default Policy, a disengaged
// list. A raw member given null holds the text "null". "repositories", never mentioned, stays
// absent, which is how the two raw states differ.
TEST(JsonReader, NullEmptiesMembersAndIsKeptByRawOnes) {
  const auto m = ParseManifest(R"({"id": null, "format_version": null, "policy": null, "assets": null,
                                  "mods": null, "notes": null})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->ID, "");
  EXPECT_EQ(m->FormatVersion, 0);
  EXPECT_EQ(m->Policy, tpack::Policy{});
  EXPECT_FALSE(m->Assets.has_value());
  EXPECT_EQ(m->Mods, RawJSON("null"));
  EXPECT_TRUE(m->Repositories.absent());
}

// Each repeated key replaces the earlier value whole. Nothing is merged, and a later null
// disengages a list that was filled earlier.
TEST(JsonReader, LaterDuplicatesWin) {
  const auto m = ParseManifest(R"({"id": "a", "id": "b", "mods": [1], "mods": {"x": 2},
                                  "policy": {"hide_mods_ui": true}, "policy": {"allow_open_folder": true},
                                  "assets": ["a"], "assets": null})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->ID, "b");
  EXPECT_EQ(m->Mods, RawJSON(R"({"x": 2})"));
  EXPECT_FALSE(m->Policy.HideModsUI);  // the later record replaces the earlier whole
  EXPECT_TRUE(m->Policy.AllowOpenFolder);
  EXPECT_FALSE(m->Assets.has_value());
}

TEST(JsonReader, RawMembersKeepTheirExactTextWithoutSurroundingSpace) {
  const auto m = ParseManifest("{\"mods\" :\n  [ 1.50 ,\"\\u00e9\\/\" ]\n  , \"repositories\":\"r\"  }");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Mods, RawJSON("[ 1.50 ,\"\\u00e9\\/\" ]"));
  EXPECT_EQ(m->Repositories, RawJSON("\"r\""));
}

// Each value's offset is where its raw text starts in the input, asked before
// the value is read: an object's members are still there to read afterwards.
TEST(JsonReader, OffsetsPlaceEachValueInTheInput) {
  const std::string_view input = " [ 1.50 ,\"\\u00e9\" ,\n {\"id\" : [true], \"n\": null}, [] ]";
  std::vector<std::pair<std::string, std::string>> found;  // the text at each offset, and the raw text
  // The root is recorded only by its first character, because it is walked with forEachElement
  // rather than taken raw.
  auto read = tpack::json::Parse(input, [&](tpack::json::Value& root) -> tpack::Status {
    found.emplace_back(input.substr(root.offset(), 1), "");
    return root.forEachElement([&](tpack::json::Value& element) -> tpack::Status {
      const auto at = element.offset();
      if (element.kind() == tpack::json::Kind::kObject) {
        return element.forEachMember([&](std::string_view, tpack::json::Value& member) -> tpack::Status {
          const auto memberAt = member.offset();
          auto raw = member.rawText();
          if (!raw) return tpack::Fail(raw.error());
          // Cutting raw->size() characters from the input at the recorded offset must give back
          // the raw text itself. This shows the offset points at the value's first character, not
          // at whitespace or the key before it.
          found.emplace_back(input.substr(memberAt, raw->size()), *raw);
          return {};
        });
      }
      auto raw = element.rawText();
      if (!raw) return tpack::Fail(raw.error());
      found.emplace_back(input.substr(at, raw->size()), *raw);
      return {};
    });
  });
  ASSERT_TRUE(read) << read.error().text();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"[", ""}, {"1.50", "1.50"}, {"\"\\u00e9\"", "\"\\u00e9\""}, {"[true]", "[true]"}, {"null", "null"}, {"[]", "[]"},
  };
  EXPECT_EQ(found, expected);
}

// An empty array yields an engaged empty list. "exclude_mods" never appears, so it stays
// disengaged.
TEST(JsonReader, ListsDistinguishAbsentEmptyAndFilled) {
  const auto m = ParseManifest(R"({"assets": [], "inherits_from": ["a", "b"]})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Assets, std::vector<std::string>{});
  EXPECT_EQ(m->InheritsFrom, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(m->ExcludeMods.has_value());
}

TEST(JsonReader, StringsAreUnescaped) {
  const auto m = ParseManifest(R"({"display_name": "\u003cb\u003e caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->DisplayName, "<b> caf\u00e9 \U0001F600 \"q\" \\ / \n");
}

TEST(JsonReader, RawMembersKeepEveryTokenTheGrammarAllows) {
  // Numbers past 64 bits or a double's range and lone surrogate escapes are valid
  // JSON; a pack holding them must neither fail to read nor change on rewrite.
  const std::string_view tokens[] = {
      "123456789012345678901234", "18446744073709551616", "-9223372036854775809", "1e400", "-1E-400", R"("\ud800")",
      R"("\udfff x \uDBFF")",
  };
  for (const auto token : tokens) {
    const auto document = "{\"mods\": [" + std::string(token) + "], \"repositories\": " + std::string(token) + "}";
    const auto m = ParseManifest(document);
    ASSERT_TRUE(m.has_value()) << token << ": " << m.error().text();
    EXPECT_EQ(m->Mods, RawJSON("[" + std::string(token) + "]"));
    EXPECT_EQ(m->Repositories, RawJSON(std::string(token)));
    const auto encoded = tpack::EncodeManifest(*m);
    ASSERT_TRUE(encoded.has_value()) << token << ": " << encoded.error().text();
    EXPECT_NE(encoded->find("\"mods\": [\n    " + std::string(token) + "\n  ],\n"), std::string::npos) << *encoded;
    EXPECT_TRUE(encoded->ends_with("\"repositories\": " + std::string(token) + "\n}")) << *encoded;
  }
}

TEST(JsonReader, LoneSurrogateEscapesInTextReadAsReplacementCharacter) {
  const auto m = ParseManifest(R"({"display_name": "a\ud800b\udc00c\ud83d\ude00", "\ud800": 1})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->DisplayName, "a\uFFFDb\uFFFDc\U0001F600");
}

TEST(JsonReader, NestingIsBoundedInEveryBuild) {
  const auto nested = [](std::size_t depth) {  // the root object counts as one level
    return "{\"mods\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const auto atLimit = ParseManifest(nested(tpack::json::kMaxDepth));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_TRUE(tpack::EncodeManifest(*atLimit).has_value());

  // `{"mods": ` takes 9 columns, so the i-th bracket sits at column 9 + i. With kMaxDepth + 1
  // levels there are kMaxDepth brackets. The last of them, the first one past the limit, is at
  // column 9 + kMaxDepth.
  EXPECT_ERROR_TEXT(
      ParseManifest(nested(tpack::json::kMaxDepth + 1)),
      "json: syntax error at line 1, column " + std::to_string(9 + tpack::json::kMaxDepth) + ": nesting too deep");
  // Far past the limit, and unclosed: refused without walking it.
  EXPECT_ERROR_PREFIX(ParseManifest(std::string(1'000'000, '[')), "json: syntax error at line 1, column 513");
  EXPECT_ERROR_PREFIX(tpack::json::CheckSyntax(std::string(100'000, '{')), "json: syntax error");
}

// Each kind of fault has its own message and points where the bad token begins. Column 8 is the
// unclosed string's opening quote, and column 10 is the backslash of a bad escape. "01" is
// reported at its first digit, column 11, not at the second. An unclosed array is reported one
// past the end (column 15 after 14 characters), and empty input gets no place at all.
TEST(JsonReader, SyntaxErrorsNameTheirPlace) {
  struct Case {
    std::string_view document;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "json: syntax error: empty input"},
      {"{\"mods\": [1, 2", "json: syntax error at line 1, column 15: unclosed array or object"},
      {"{\"id\": \"abc", "json: syntax error at line 1, column 8: unclosed string"},
      {"{\"id\": \"a\\qb\"}", "json: syntax error at line 1, column 10: invalid string escape"},
      {"{\"id\": \"a\\u12g4\"}", "json: syntax error at line 1, column 10: invalid string escape"},
      {"{\"mods\": [01]}", "json: syntax error at line 1, column 11: invalid number"},
      {"{\"mods\": [-]}", "json: syntax error at line 1, column 11: invalid number"},
      {"{\"mods\": [tru]}", "json: syntax error at line 1, column 11: invalid literal"},
      {"{\"id\": \"a\"} x", "json: syntax error at line 1, column 13: content after the value"},
      {"{\"id\":\n\"\xff\"}", "json: syntax error at line 2, column 2: invalid UTF-8"},
      {"{\"id\": \"a\tb\"}", "json: syntax error at line 1, column 10: control character in string"},
      {"{1: 2}", "json: syntax error at line 1, column 2: unexpected character or misplaced separator"},
  };
  for (const auto& c : cases) EXPECT_ERROR_TEXT(ParseManifest(c.document), c.error);
}

}  // namespace
