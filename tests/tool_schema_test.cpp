// The tools' schemas are made from the records the JSON layer reads and
// writes: a member added to the manifest is one update_pack takes and get_pack
// shows, with no second list to keep.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "agent/tools.h"
#include "tool_schema.h"
#include "tpack/manifest.h"

namespace {

// The manifest as a later format might grow it: one member more.
struct GrownManifest : tpack::Manifest {
  // Visible to the JSON layer only through the Schema specialization below.
  std::string ReleaseChannel;
};

}  // namespace

template <>
struct tpack::json::Schema<GrownManifest> {
  // The members are the base manifest's tuple with one field appended, so "release_channel" comes
  // last in key order.
  static constexpr auto members = std::tuple_cat(Schema<tpack::Manifest>::members,
                                                 std::tuple{field("release_channel", &GrownManifest::ReleaseChannel)});
};

namespace {

using agent::Json;

// Keys in the object's own order. The comparisons below therefore check that schemas list
// properties in member order, not just the same set.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.asObject()) names.push_back(key);
  return names;
}

template <class T>
std::vector<std::string> memberKeys() {
  std::vector<std::string> names;
  std::apply([&](const auto&... member) { (names.emplace_back(member.key), ...); }, tpack::json::Schema<T>::members);
  return names;
}

// Follows nested keys one by one and throws naming the first missing key, so a failed lookup says
// where the path broke.
const Json& at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = &value;
  for (const auto key : path) {
    found = found->find(key);
    if (found == nullptr) throw std::runtime_error("no " + std::string(key));
  }
  return *found;
}

// Passed to changesSchema as members a change may not name; the test then checks that "id" is
// absent.
constexpr std::string_view kFixed[] = {"id", "created_at"};

TEST(ToolSchema, AMemberAddedToARecordIsInItsResultSchemaAndInTheChangesItTakes) {
  const auto result = agent::schemaOf<GrownManifest>(agent::SchemaFor::kResult);
  EXPECT_EQ(keys(at(result, {"properties"})), memberKeys<GrownManifest>());
  EXPECT_EQ(at(result, {"properties", "release_channel", "type"}).asString(), "string");

  // "policy" stays an object whose additionalProperties is false, so an unknown policy key is
  // refused. Without "required", any subset of members may be sent.
  const auto changes = agent::changesSchema<GrownManifest>({kFixed, {}});
  const auto& properties = at(changes, {"properties"});
  EXPECT_NE(properties.find("release_channel"), nullptr);
  EXPECT_EQ(properties.find("id"), nullptr);
  EXPECT_EQ(at(properties, {"policy", "additionalProperties"}), Json(false));
  EXPECT_EQ(changes.find("required"), nullptr) << "a change names only what it changes";

  GrownManifest manifest;
  manifest.ID = "mi-pack";
  manifest.Author = "Ana";
  manifest.Policy.AllowOpenFolder = true;
  // Only the named members change. Nested "policy" is merged key by key, which is why
  // AllowOpenFolder stays true beside HideModsUI.
  ASSERT_TRUE(agent::applyChanges(manifest, R"({"release_channel":"beta","policy":{"hide_mods_ui":true}})"));
  EXPECT_EQ(manifest.ReleaseChannel, "beta");
  EXPECT_TRUE(manifest.Policy.HideModsUI);
  EXPECT_TRUE(manifest.Policy.AllowOpenFolder) << "a record changes member by member";
  EXPECT_EQ(manifest.Author, "Ana");
  EXPECT_EQ(manifest.ID, "mi-pack");
}

TEST(ToolSchema, TheToolsTakeAndShowEveryManifestMemberTheirRecordsDescribe) {
  // The lock path and workspace point at nothing and the sink discards its text. The tool list is
  // built without any real studio.
  agent::StudioReporter reporter([] { return std::string("/nonexistent/studio.lock"); }, [](std::string_view) {});
  const agent::Tools tools(reporter, "/nonexistent/workspace");
  const auto list = Json::parse(tools.listJson()).value();
  const auto tool = [&](std::string_view name) -> const Json& {
    for (const auto& entry : list.asArray()) {
      if (entry.find("name")->asString() == name) return entry;
    }
    throw std::runtime_error("no tool " + std::string(name));
  };

  // get_pack must show exactly the Manifest members, in order.
  const auto& shown = at(tool("get_pack"), {"outputSchema", "properties", "manifest", "properties"});
  EXPECT_EQ(keys(shown), memberKeys<tpack::Manifest>());

  // What update_pack may not change is a short list; everything else it takes.
  std::vector<std::string> changeable;
  // update_pack takes every Manifest member outside this list, in member order. A member added to
  // Manifest becomes changeable unless it is added here too.
  for (const auto& key : memberKeys<tpack::Manifest>()) {
    if (key != "format" && key != "format_version" && key != "id" && key != "icon" && key != "created_at" &&
        key != "updated_at" && key != "mods" && key != "repositories" && key != "assets" && key != "inherits_from" &&
        key != "exclude_mods") {
      changeable.push_back(key);
    }
  }
  EXPECT_EQ(keys(at(tool("update_pack"), {"inputSchema", "properties", "changes", "properties"})), changeable);
  // The nested policy schema must list every Policy member.
  EXPECT_EQ(
      keys(at(tool("update_pack"), {"inputSchema", "properties", "changes", "properties", "policy", "properties"})),
      memberKeys<tpack::Policy>());
}

}  // namespace
