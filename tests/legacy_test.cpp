/*
 * Tests ImportLegacyJSON, which reads a camelCase legacy document into a manifest built by
 * NewManifest from the given id and clock. It also tests ToLauncherPackShape and
 * EncodeLauncherPack, which write a manifest in the launcher's camelCase shape with the pack's own
 * fields nested under "tpack". Errors from the JSON reader pass through unchanged.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "tpack/legacy.h"

namespace {

using namespace testing_support;
using tpack::json::RawJSON;

// The expected manifest sets nothing for isExperimental, inheritsFrom or excludeMods, so equality
// shows those members leave the new pack as it was. The unknown "ignored" key is skipped.
TEST(ImportLegacyJSON, StartsFromANewPackAndTakesTheLegacyMembers) {
  const auto m = tpack::ImportLegacyJSON("demo", R"({"displayName": "Demo <1>", "description": "d",
      "isProtectedByAuthor": true, "isExperimental": true, "mods": {"a": [1.50]},
      "assets": ["x"], "inheritsFrom": [], "excludeMods": null, "ignored": 1})",
                                         fixedClock());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto expected = tpack::NewManifest("demo", "Demo <1>", fixedClock());
  expected.Description = "d";
  expected.Mods = RawJSON(R"({"a": [1.50]})");
  expected.Assets = {"x"};
  EXPECT_EQ(*m, expected);  // protected: the new pack's policy exactly
}

// A missing or false isProtectedByAuthor, and even a whole-document null, give the open policy:
// only AllowOpenFolder is true. The display name stays empty and mods defaults to [].
TEST(ImportLegacyJSON, WithoutProtectionThePolicyOpensUp) {
  for (const std::string_view bytes : {"{}", "null", R"({"isProtectedByAuthor": false})"}) {
    const auto m = tpack::ImportLegacyJSON("demo", bytes, fixedClock());
    ASSERT_TRUE(m.has_value()) << bytes;
    EXPECT_EQ(m->ID, "demo");
    EXPECT_EQ(m->DisplayName, "");
    EXPECT_EQ(m->Mods, RawJSON("[]"));
    EXPECT_FALSE(m->Policy.IsProtectedByAuthor);
    EXPECT_FALSE(m->Policy.HideModsUI);
    EXPECT_FALSE(m->Policy.BlockPackModUpdates);
    EXPECT_TRUE(m->Policy.AllowOpenFolder);
    EXPECT_FALSE(m->Policy.AllowModAutoUpdates);
  }
}

// A mods value of any JSON type is kept raw, down to the space inside "[ ]", and EncodeManifest
// still writes the member.
TEST(ImportLegacyJSON, TakesAnyModsValueRaw) {
  for (const std::string_view mods : {R"({"k": "v"})", R"("text")", "null", "[ ]"}) {
    const auto m = tpack::ImportLegacyJSON("x", std::string(R"({"mods": )") + std::string(mods) + "}");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Mods, RawJSON(std::string(mods)));
    EXPECT_NE(tpack::EncodeManifest(*m)->find("\"mods\": "), std::string::npos);
  }
}

// Errors name the legacy camelCase key, not the manifest's own name.
TEST(ImportLegacyJSON, FailsWithTheReadersError) {
  EXPECT_ERROR_TEXT(tpack::ImportLegacyJSON("x", R"({"displayName": 5})"),
                    "json: displayName: expected string, found number");
  EXPECT_ERROR_TEXT(tpack::ImportLegacyJSON("x", "[]"), "json: document: expected object, found array");
  EXPECT_ERROR_TEXT(tpack::ImportLegacyJSON("x", R"({"isProtectedByAuthor": "yes"})"),
                    "json: isProtectedByAuthor: expected boolean, found string");
  EXPECT_ERROR_PREFIX(tpack::ImportLegacyJSON("x", "{"), "json: syntax error");
}

// The top level and the "tpack" object come out in key order, while "policy" and "updater" keep
// their own member order. Absent lists are written as null rather than left out.
TEST(LauncherPackShape, SortsKeysAndWritesEveryList) {
  auto m = tpack::NewManifest("demo", "Demo", fixedClock());
  EXPECT_EQ(tpack::EncodeLauncherPack(m.ToLauncherPackShape()).value(),
            "{\n"
            "  \"assets\": null,\n"
            "  \"description\": \"\",\n"
            "  \"displayName\": \"Demo\",\n"
            "  \"excludeMods\": null,\n"
            "  \"inheritsFrom\": null,\n"
            "  \"isExperimental\": false,\n"
            "  \"isProtectedByAuthor\": true,\n"
            "  \"mods\": [],\n"
            "  \"tpack\": {\n"
            "    \"author\": \"\",\n"
            "    \"copyright\": \"\",\n"
            "    \"format\": \"tpack\",\n"
            "    \"format_version\": 1,\n"
            "    \"game_version\": \"1.21.1\",\n"
            "    \"icon\": \"icon.png\",\n"
            "    \"loader\": \"neoforge\",\n"
            "    \"notes\": \"\",\n"
            "    \"pack_version\": \"0.1.0\",\n"
            "    \"policy\": {\n"
            "      \"is_protected_by_author\": true,\n"
            "      \"allow_mod_auto_updates\": false,\n"
            "      \"block_pack_mod_updates\": true,\n"
            "      \"allow_open_folder\": false,\n"
            "      \"default_resource_packs\": [],\n"
            "      \"default_shader_packs\": [],\n"
            "      \"hide_mods_ui\": true\n"
            "    },\n"
            "    \"updater\": {\n"
            "      \"url\": \"" +
                tpack::DefaultFeedURL("demo") +
                "\",\n"
                "      \"channel\": \"stable\"\n"
                "    }\n"
                "  }\n"
                "}");

  // An engaged empty list is written as [], and a default-constructed RawJSON makes mods null.
  m.Assets = std::vector<std::string>{};
  m.Mods = RawJSON();
  const auto shape = m.ToLauncherPackShape();
  EXPECT_EQ(shape.Assets, std::vector<std::string>{});
  const auto text = tpack::EncodeLauncherPack(shape).value();
  EXPECT_NE(text.find("\"assets\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"mods\": null,"), std::string::npos);
}

}  // namespace
