/*
 * Tests the studio's project calls (ListProjects, NewProject, LoadProject and SaveProject) by
 * sending JSON argument arrays through the fixture's ok and call helpers, then checking both the
 * JSON answers and the files left in the workspace. manifestFile writes manifest text so each case
 * controls exactly which fields are on disk. The SaveOverChanges fixture makes a pack and loads it
 * as a page would. Its tests then change the file behind the page's back and save a form together
 * with the loaded manifest, which checks how fields and mods from both sides are merged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "studio_fixture.h"
#include "tpack/manifest.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using ProjectService = StudioTest;

// Builds manifest text with the four fields every listed entry shows. display_name is "D " plus
// the id, so a test can tell it from the id. extra goes just before the closing brace and must
// begin with a comma, as in manifestFile("zeta", R"(, "author": "x")").
std::string manifestFile(std::string_view id, std::string_view extra = "") {
  return R"({"id": ")" + std::string(id) + R"(", "display_name": "D )" + std::string(id) +
         R"(", "pack_version": "1.0", "loader": "fabric")" + std::string(extra) + "}";
}

// Only folders holding a manifest.json that resolves to a regular file are listed. Each entry
// carries author even when its manifest has none, as beta's does.
TEST_F(ProjectService, ListsPacksInNameOrderAndSkipsWhatIsNotOne) {
  // An empty workspace answers an empty array, not null.
  EXPECT_EQ(ok("ListProjects"), "[]");
  fs::remove_all(workspace());
  EXPECT_EQ(ok("ListProjects"), "[]");  // a missing workspace too

  fs::create_directories(project("zeta"));
  spit(project("zeta") + "/manifest.json", manifestFile("zeta", R"(, "author": "<Ana>")"));
  fs::create_directories(project("alpha"));
  spit(project("alpha") + "/manifest.json", manifestFile("beta"));  // the manifest's id, not the folder's
  fs::create_directories(project("empty"));
  // A plain file named like a pack is not a project folder.
  spit(project("plain-file"), manifestFile("file"));
  // zeta appears only once in the expected list, so a folder reached through a symlink is skipped.
  fs::create_directory_symlink(project("zeta"), project("link"));
  fs::create_directories(project("dangling"));
  // A manifest.json that is a dangling link is neither listed nor reported with an error.
  fs::create_symlink(project("nowhere"), project("dangling") + "/manifest.json");
  // A replaced pack on its way out, and an import's folder: the studio's work.
  for (const auto* name : {".removingzeta", "_import_1"}) {
    fs::create_directories(project(name));
    spit(project(name) + "/manifest.json", manifestFile("zeta"));
  }

  EXPECT_EQ(
      ok("ListProjects"),
      R"([{"author":"","display_name":"D beta","id":"beta","loader":"fabric","pack_version":"1.0"},)"
      R"({"author":"\u003cAna\u003e","display_name":"D zeta","id":"zeta","loader":"fabric","pack_version":"1.0"}])");
}

// A folder whose manifest.json is there but cannot be read or decoded is no
// silent gap in the list: it is listed by its folder's name, with the reason.
TEST_F(ProjectService, ListsAManifestThatCannotBeReadWithItsError) {
  // The folder a broken manifest sits in, and the exact error text its entry must carry.
  struct Case {
    std::string folder, error;
  };
  const Case cases[] = {
      {"broken", "json: syntax error at line 1, column 8: unclosed array or object"},
      {"unreadable", "read " + project("unreadable") + "/manifest.json: Is a directory"},
      {"Wrong Type", "json: format_version: expected integer, found string"},
  };
  fs::create_directories(project("broken"));
  spit(project("broken") + "/manifest.json", "{\"id\": ");
  // A directory named manifest.json makes the read itself fail, not the decoding.
  fs::create_directories(project("unreadable") + "/manifest.json");
  fs::create_directories(project("Wrong Type"));
  // The id is valid here, but format_version given as a string still fails decoding of the whole
  // manifest.
  spit(project("Wrong Type") + "/manifest.json", R"({"id": "w", "format_version": "1"})");
  // A healthy pack beside the broken ones, to show it is listed with no error key.
  ok("NewProject", R"(["good", "Good"])");

  const auto listed = tpack::json::Unmarshal<std::vector<studio::ProjectEntry>>(ok("ListProjects")).value();
  std::vector<std::string> ids;
  for (const auto& entry : listed) ids.push_back(entry.at("id"));
  // Broken entries take the folder's name as their id. The order puts the upper-case "Wrong Type"
  // ahead of the lower-case names.
  EXPECT_EQ(ids, (std::vector<std::string>{"Wrong Type", "broken", "good", "unreadable"}));
  // Index 2 is "good", the only manifest that decodes.
  EXPECT_FALSE(listed.at(2).contains("error"));
  for (const auto& c : cases) {
    // The case folder's position in ids. Every case folder is expected in the list, so the index
    // is in range.
    const auto entry = std::find(ids.begin(), ids.end(), c.folder) - ids.begin();
    // A broken entry has every other field present but empty, not absent.
    EXPECT_EQ(listed.at(static_cast<std::size_t>(entry)), (studio::ProjectEntry{{"id", c.folder},
                                                                                {"display_name", ""},
                                                                                {"pack_version", ""},
                                                                                {"author", ""},
                                                                                {"loader", ""},
                                                                                {"error", c.error}}))
        << c.folder;
  }
}

// The list tells a workspace that cannot be read from one that does not exist.
TEST_F(ProjectService, ListingAWorkspaceThatCannotBeReadFails) {
  // A regular file at the workspace path makes the listing fail, unlike a workspace that is
  // missing.
  fs::remove_all(workspace());
  spit(workspace(), "a file where the workspace belongs");
  EXPECT_ERROR_TEXT(call("ListProjects"), "open " + workspace() + ": Not a directory");
  fs::remove(workspace());
  fs::create_symlink(workspace(), workspace());  // a link to itself
  // The error names the path and the system's reason for the failed open.
  EXPECT_ERROR_TEXT(call("ListProjects"), "open " + workspace() + ": Too many levels of symbolic links");
}

// The first argument is slugged into the id and folder name. The second becomes the display name,
// falling back to the slug when empty and otherwise kept exactly as sent, spaces included.
TEST_F(ProjectService, NewProjectSlugsTheIdAndKeepsTheName) {
  // The answer is the created manifest. With an empty name, DisplayName is the slug "mi-pack", not
  // "Mi Pack".
  EXPECT_EQ(tpack::ParseManifest(ok("NewProject", R"(["Mi Pack", ""])"))->DisplayName, "mi-pack");
  const auto made = tpack::ParseManifest(slurp(project("mi-pack") + "/manifest.json")).value();
  EXPECT_EQ(made.ID, "mi-pack");
  EXPECT_EQ(made.DisplayName, "mi-pack");

  EXPECT_EQ(tpack::ParseManifest(ok("NewProject", R"(["Otro", "  Mi  Pack "])"))->DisplayName, "  Mi  Pack ");

  // A name whose slug comes out empty is refused, and no folder is made for it.
  EXPECT_ERROR_TEXT(call("NewProject", R"(["¿¡...!?", "x"])"), "id vacío");
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace()), fs::directory_iterator()), 2);  // mi-pack, otro

  // An existing project is handed back as it stands.
  spit(project("mi-pack") + "/manifest.json", manifestFile("mi-pack"));
  // NewProject on an existing slug writes nothing. It answers the manifest already on disk, whose
  // display name manifestFile set to "D mi-pack".
  EXPECT_EQ(tpack::ParseManifest(ok("NewProject", R"(["mi-pack", "New"])"))->DisplayName, "D mi-pack");
}

// The argument is slugged to find the folder, but the manifest comes back as stored, with no
// defaults filled in.
TEST_F(ProjectService, LoadProjectReadsTheSlugsFolderWithoutDefaults) {
  fs::create_directories(project("mi-pack"));
  // The stored id differs from the folder's name, to show that the file's id is returned, not the
  // slug.
  spit(project("mi-pack") + "/manifest.json", R"({"id": "other"})");
  const auto loaded = tpack::ParseManifest(ok("LoadProject", R"(["Mi Pack"])")).value();
  EXPECT_EQ(loaded.ID, "other");
  // A manifest that has no policy gets no policy defaults.
  EXPECT_EQ(loaded.Policy, tpack::Policy{});
  // An absent list is sent as JSON null, not as an empty array.
  EXPECT_EQ(ok("LoadProject", R"(["Mi Pack"])").find(R"("default_resource_packs":null)") != std::string::npos, true);

  // A missing folder surfaces as the failed open of its manifest.
  EXPECT_ERROR_TEXT(call("LoadProject", R"(["nope"])"),
                    "open " + project("nope") + "/manifest.json: No such file or directory");
  spit(project("mi-pack") + "/manifest.json", R"({"id": 1})");
  // A field of the wrong JSON type is a decode error naming that field.
  EXPECT_ERROR_TEXT(call("LoadProject", R"(["mi-pack"])"), "json: id: expected string, found number");
}

// SaveProject slugs the id, replaces an updater whose URL is empty, keeps created_at and stamps
// updated_at from the app's clock.
TEST_F(ProjectService, SaveProjectFillsTheUpdaterAndStamps) {
  // A fixed clock makes UpdatedAt predictable.
  app.clock = fixedClock(30);
  auto saved = tpack::ParseManifest(ok("SaveProject", R"([{"id": "Mi Pack", "created_at": "2020-01-01T00:00:00Z",
      "updater": {"url": "", "channel": "beta"}}])"))
                   .value();
  EXPECT_EQ(saved.ID, "mi-pack");
  // An updater sent with an empty URL must equal DefaultUpdater for the slug, whatever channel it
  // carried.
  EXPECT_EQ(saved.Updater, tpack::DefaultUpdater("mi-pack"));
  EXPECT_EQ(saved.CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(saved.UpdatedAt, "2026-12-14T05:51:12Z");
  EXPECT_EQ(saved.Mods, tpack::json::RawJSON("null"));  // the page sent none
  const auto onDisk = slurp(project("mi-pack") + "/manifest.json");
  // The file on disk is exactly EncodeManifest of the answer, so the answer and the file agree.
  EXPECT_EQ(onDisk, tpack::EncodeManifest(saved).value());
  EXPECT_NE(onDisk.find("\"mods\": null"), std::string::npos);

  // With a URL given, the updater is kept as sent, and its absent channel stays empty.
  saved =
      tpack::ParseManifest(ok("SaveProject", R"([{"id": "mi-pack", "updater": {"url": "https://x/v.json"}}])")).value();
  EXPECT_EQ(saved.Updater, (tpack::Updater{"https://x/v.json", ""}));
}

TEST_F(ProjectService, SaveProjectRefusesMissingAndEmptySlugIds) {
  // A manifest with no id at all is refused with its own message, distinct from an empty slug.
  EXPECT_ERROR_TEXT(call("SaveProject", R"([{"display_name": "x"}])"), "falta id");
  EXPECT_ERROR_TEXT(call("SaveProject", R"([{"id": "¡!"}])"), "id vacío");
  // Neither refusal writes anything to the workspace.
  EXPECT_TRUE(fs::is_empty(workspace()));
}

// Saving under a changed id writes a new folder holding only the manifest. The old folder and its
// other files stay in place.
TEST_F(ProjectService, AChangedIdSavesUnderTheNewSlugAndLeavesTheOldFolder) {
  ok("NewProject", R"(["old", "Old"])");
  spit(project("old") + "/icon.png", "png");
  const auto before = slurp(project("old") + "/manifest.json");
  auto manifest = tpack::ParseManifest(before).value();
  manifest.ID = "New One";
  // The changed id is sent unslugged. SaveProject slugs "New One" to new-one.
  ok("SaveProject", "[" + tpack::json::Marshal(manifest, tpack::json::Style::kCompact).value() + "]");

  EXPECT_EQ(slurp(project("old") + "/manifest.json"), before);
  EXPECT_TRUE(fs::exists(project("old") + "/icon.png"));
  EXPECT_EQ(tpack::ParseManifest(slurp(project("new-one") + "/manifest.json"))->ID, "new-one");
  EXPECT_FALSE(fs::exists(project("new-one") + "/icon.png"));
}

// The page sends the form beside the manifest it loaded; what changed on disk
// since (the agent, another window) stays wherever the form left it alone.
class SaveOverChanges : public ProjectService {
 protected:
  // The pack as the page loaded it, then changed on disk behind its back.
  void SetUp() override {
    ProjectService::SetUp();
    ok("NewProject", R"(["mi-pack", "Mi Pack"])");
    auto manifest = tpack::ParseManifest(slurp(project("mi-pack") + "/manifest.json")).value();
    // Two mods at version 1 give the merge tests a known base.
    manifest.Mods = tpack::json::RawJSON(R"([{"id": "a", "version": "1"}, {"id": "b", "version": "1"}])");
    // Clears the shader-pack list so it is absent in the loaded copy, which lets a test tell an
    // absent list from an empty one.
    manifest.Policy.DefaultShaderPacks.reset();
    ok("SaveProject", "[" + json(manifest) + "]");
    // loaded is the manifest as LoadProject answers it, and serves as the base of each merging
    // save.
    loaded = ok("LoadProject", R"(["mi-pack"])");
  }

  // Changes the file as another program would.
  void changeOnDisk(const std::function<void(tpack::Manifest&)>& change) {
    auto manifest = tpack::ParseManifest(slurp(project("mi-pack") + "/manifest.json")).value();
    change(manifest);
    // Writes the file directly, without going through the studio's SaveProject.
    ASSERT_TRUE(tpack::SaveManifest(project("mi-pack") + "/manifest.json", manifest).has_value());
  }

  // The form's manifest: the loaded one with `change` made to it.
  std::string form(const std::function<void(tpack::Manifest&)>& change) const {
    // Starts from loaded, so any field change does not touch stays as the page loaded it.
    auto manifest = tpack::ParseManifest(loaded).value();
    change(manifest);
    return json(manifest);
  }

  tpack::Manifest save(const std::string& wanted) {
    // Sends the form first and the loaded base second. With both, SaveProject keeps any disk
    // change the form did not make.
    return tpack::ParseManifest(ok("SaveProject", "[" + wanted + "," + loaded + "]")).value();
  }

  static std::string json(const tpack::Manifest& manifest) {
    return tpack::json::Marshal(manifest, tpack::json::Style::kCompact).value();
  }

  // The mods' ids and versions, in order.
  static std::string mods(const tpack::Manifest& manifest) {
    std::string out;
    // Walks the raw mods array and decodes each element into a string map. operator[] turns a
    // missing version into "", so a mod without one prints as "c@".
    auto read = tpack::json::Parse(*manifest.Mods.text, [&](tpack::json::Value& list) {
      return list.forEachElement([&](tpack::json::Value& mod) {
        std::map<std::string, std::string> entry;
        if (auto got = tpack::json::Decode(mod, entry); !got) return got;
        out += entry["id"] + "@" + entry["version"] + " ";
        return tpack::Status{};
      });
    });
    // A mods list that fails to parse fails the test instead of returning partial text.
    EXPECT_TRUE(read.has_value());
    return out;
  }

  std::string loaded;
};

TEST_F(SaveOverChanges, EditsMadeElsewhereSurviveASaveThatDidNotTouchThem) {
  changeOnDisk([](tpack::Manifest& m) {
    m.Description = "del agente";
    m.Policy.HideModsUI = true;
    m.Policy.DefaultShaderPacks = std::vector<std::string>{"bsl.zip"};
    m.Mods = tpack::json::RawJSON(R"([{"id": "a", "version": "2"}, {"id": "b", "version": "1"}, {"id": "c"}])");
  });
  // The form shows an absent list as an empty one and sends it so.
  const auto saved = save(form([](tpack::Manifest& m) {
    m.Author = "Ana";
    // The form has turned the absent list into []. The saved list below shows that the disk's list
    // is kept all the same.
    m.Policy.DefaultShaderPacks = std::vector<std::string>{};
  }));
  EXPECT_EQ(saved.Author, "Ana");
  EXPECT_EQ(saved.Description, "del agente");
  EXPECT_TRUE(saved.Policy.HideModsUI);
  EXPECT_EQ(saved.Policy.DefaultShaderPacks, std::vector<std::string>{"bsl.zip"});
  // The form left mods alone, so every disk change survives: a moved to version 2, and c was added
  // without a version.
  EXPECT_EQ(mods(saved), "a@2 b@1 c@ ");
  // The merged result is what lands on disk, encoded as EncodeManifest would.
  EXPECT_EQ(slurp(project("mi-pack") + "/manifest.json"), tpack::EncodeManifest(saved).value());
}

TEST_F(SaveOverChanges, TheFormsOwnEditsWinAndItsModChangesMergeByMod) {
  changeOnDisk([](tpack::Manifest& m) {
    m.DisplayName = "del agente";
    // a updated, b removed, d added elsewhere
    m.Mods = tpack::json::RawJSON(R"([{"id": "a", "version": "2"}, {"id": "d", "version": "1"}])");
  });
  const auto saved = save(form([](tpack::Manifest& m) {
    m.DisplayName = "de Ana";
    // the page removes a, updates b, adds e
    m.Mods = tpack::json::RawJSON(R"([{"id": "b", "version": "3"}, {"id": "e", "version": "1"}])");
  }));
  // A field changed on both sides takes the form's value.
  EXPECT_EQ(saved.DisplayName, "de Ana");
  // The form's removal of a beats the disk's update of a. Its update of b beats the disk's removal
  // of b. Mods added on either side are kept: here d comes first, then b and e in the form's
  // order.
  EXPECT_EQ(mods(saved), "d@1 b@3 e@1 ");
}

TEST_F(SaveOverChanges, WithoutTheLoadedManifestOrUnderAnotherIdTheFormReplacesTheFile) {
  changeOnDisk([](tpack::Manifest& m) { m.Description = "del agente"; });
  auto wanted = form([](tpack::Manifest& m) { m.Author = "Ana"; });
  // With only the form sent, it replaces the file whole, so the description set on disk is lost.
  EXPECT_EQ(tpack::ParseManifest(ok("SaveProject", "[" + wanted + "]"))->Description, "");

  changeOnDisk([](tpack::Manifest& m) { m.Description = "del agente"; });
  // A form under another id is saved under "otro" as sent, with no merge. mi-pack's file keeps the
  // disk's change.
  const auto moved = save(form([](tpack::Manifest& m) { m.ID = "otro"; }));
  EXPECT_EQ(moved.Description, "");
  EXPECT_EQ(tpack::ParseManifest(slurp(project("mi-pack") + "/manifest.json"))->Description, "del agente");

  // A third argument is refused by count, before any save.
  EXPECT_ERROR_TEXT(call("SaveProject", "[" + wanted + "," + loaded + ",null]"),
                    "SaveProject: se esperaban 1 o 2 argumentos y llegaron 3");
}

}  // namespace
