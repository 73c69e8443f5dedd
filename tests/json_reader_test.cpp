#include <gtest/gtest.h>

#include "test_support.h"
#include "tpack/manifest.h"

namespace {

using tpack::Manifest;
using tpack::ParseManifest;
using tpack::json::RawJSON;

TEST(JsonReader, SyntaxErrorsAnywhereFailTheRead) {
  const std::string_view documents[] = {
      "",
      "   ",
      R"({"id": "a",})",
      R"({"id": "a"} x)",
      R"({"id": "a"}{})",
      R"({"mods": [1, 2,]})",                 // inside a raw member
      R"({"mods": [{"a": 01}]})",             // leading zero inside a raw member
      R"({"repositories": {"a" 1}})",
      R"({"unknown": [NaN]})",                // inside an ignored member
      R"({"unknown": "tab	inside"})",         // raw control character in a string
      R"({'id': 'a'})",
      R"({"id": "a" /* comment */})",
      R"({"id": "\x41"})",
      R"({"mods": [)",
      "{\"id\": \"\xff\"}",                    // invalid UTF-8
      "{\"id\": \"\xed\xa0\x80\"}",            // encoded surrogate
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

TEST(JsonReader, IntegersAtTheLimitsAreRead) {
  EXPECT_EQ(ParseManifest(R"({"format_version": -9223372036854775808})")->FormatVersion, INT64_MIN);
  EXPECT_EQ(ParseManifest(R"({"format_version": 9223372036854775807})")->FormatVersion, INT64_MAX);
  EXPECT_EQ(ParseManifest(R"({"format_version": -0})")->FormatVersion, 0);
}

TEST(JsonReader, KeysMatchExactlyThenRegardlessOfCase) {
  const auto m = ParseManifest(R"({"ID": "x", "Display_NAME": "Y", "POLICY": {"Hide_Mods_UI": true},
                                  "Mods": [1], "unknown": {"deep": [true]}, "idx": "ignored"})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->ID, "x");
  EXPECT_EQ(m->DisplayName, "Y");
  EXPECT_TRUE(m->Policy.HideModsUI);
  EXPECT_EQ(m->Mods, RawJSON("[1]"));
}

TEST(JsonReader, EscapedKeysAreMatchedUnescaped) {
  EXPECT_EQ(ParseManifest(R"({"\u0069d": "x"})")->ID, "x");
}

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

}  // namespace
