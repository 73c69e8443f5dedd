#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "studio_fixture.h"
#include "tpack/manifest.h"
#include "zip_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using Import = StudioTest;

// Every file under `root` with its content and mode.
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const std::string& root) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    files[fs::relative(entry.path(), root).string()] = {entry.is_regular_file() ? slurp(entry.path()) : "<dir>",
                                                        st.st_mode & 07777};
  }
  return files;
}

class ImportArchive : public StudioTest {
 protected:
  void SetUp() override {
    StudioTest::SetUp();
    ok("NewProject", R"(["alpha", "Alpha"])");
    fs::create_directories(project("alpha") + "/overrides");
    spit(project("alpha") + "/overrides/old.cfg", "old");
    before = snapshot(project("alpha"));
  }

  // Imports the archive at `path` through the dialog.
  studio::CallResult importFile(const std::string& path) {
    shell.answerDialog(path);
    return call("ImportTPack");
  }

  std::map<std::string, std::pair<std::string, unsigned>> before;
};

TEST_F(ImportArchive, ReplacesASameIdProjectEntirely) {
  const mode_t old = ::umask(022);
  writeZip(data / "alpha.tpack", {{"overrides/", ""},
                                  {"overrides/new.cfg", "new"},
                                  {"pack/manifest.json", R"({"id": "alpha", "display_name": "Nuevo", "extra": 1})"},
                                  {"kubejs/", ""}});
  const auto imported = importFile(data / "alpha.tpack");
  ::umask(old);
  ASSERT_TRUE(imported.has_value()) << imported.error().text();

  const auto manifest = tpack::ParseManifest(**imported).value();
  EXPECT_EQ(manifest.DisplayName, "Nuevo");
  EXPECT_EQ(manifest.Format, "tpack");
  EXPECT_EQ(manifest.UpdatedAt, "2026-12-14T05:50:42Z");
  EXPECT_EQ(manifest.Updater.URL, "");  // as the archive had it

  const auto after = snapshot(project("alpha"));
  EXPECT_FALSE(after.contains("overrides/old.cfg"));
  EXPECT_EQ(after.at("overrides/new.cfg"), std::make_pair(std::string("new"), 0644u));
  EXPECT_EQ(after.at("kubejs").second, 0755u);  // an empty folder of the archive comes too
  EXPECT_EQ(after.at("pack/manifest.json").first, R"({"id": "alpha", "display_name": "Nuevo", "extra": 1})");
  EXPECT_EQ(after.at("manifest.json").first, tpack::EncodeManifest(manifest).value());
  EXPECT_EQ(after.at("manifest.json").first.find("extra"), std::string::npos);
  EXPECT_TRUE(importLeftovers().empty());
}

TEST_F(ImportArchive, KeepsTheIdAsTheArchiveCarriesIt) {
  writeZip(data / "p.zip", {{"manifest.json", R"({"id": "Mi Pack"})"}});
  ASSERT_TRUE(importFile(data / "p.zip").has_value());
  EXPECT_TRUE(fs::exists(project("Mi Pack") + "/manifest.json"));
  EXPECT_NE(ok("ListProjects").find(R"("id":"Mi Pack")"), std::string::npos);
}

TEST_F(ImportArchive, AFailureAnywhereLeavesTheProjectAsItWas) {
  struct Case {
    std::string name;
    ZipEntries entries;
    std::string error;  // a prefix, when it names a temporary path
  };
  const std::string good = R"({"id": "alpha"})";
  const Case cases[] = {
      {"traversal.tpack", {{"manifest.json", good}, {"../evil.txt", "x"}}, "path traversal: ../evil.txt"},
      {"nomanifest.tpack", {{"Manifest.json", good}}, "manifest.json no encontrado en " + (data / "nomanifest.tpack")},
      {"dotdot.tpack", {{"manifest.json", R"({"id": ".."})"}}, "id de pack no válido: .."},
      {"slash.tpack", {{"manifest.json", R"({"id": "a/b"})"}}, "id de pack no válido: a/b"},
      {"backslash.tpack", {{"manifest.json", R"({"id": "a\\b"})"}}, "id de pack no válido: a\\b"},
      {"noid.tpack", {{"manifest.json", R"({"display_name": "x"})"}}, "el pack no tiene id"},
      {"badjson.tpack", {{"manifest.json", R"({"id": 7})"}}, "json: id: expected string, found number"},
      {"pack.txt", {}, "zip: not a valid zip file: "},
  };
  for (const auto& c : cases) {
    const auto path = data / c.name;
    if (c.name == "pack.txt") {
      spit(path, "just text");
    } else {
      writeZip(path, c.entries);
    }
    const auto imported = importFile(path);
    EXPECT_ERROR_PREFIX(imported, c.error) << c.name;
    EXPECT_EQ(snapshot(project("alpha")), before) << c.name;
    EXPECT_TRUE(importLeftovers().empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(data / "evil.txt"));
}

TEST_F(ImportArchive, ACorruptedEntryFailsWithTheChecksumAndChangesNothing) {
  writeZip(data / "bad.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {"mods/a.jar", "CORRUPTME"}},
           /*stored=*/true);
  spoil(data / "bad.tpack", "CORRUPTME");
  EXPECT_ERROR_TEXT(importFile(data / "bad.tpack"), "zip: checksum error");
  EXPECT_EQ(snapshot(project("alpha")), before);
  EXPECT_TRUE(importLeftovers().empty());
}

TEST_F(Import, CancelledOrFailedDialogChangesNothing) {
  shell.answerDialog(std::string());
  EXPECT_EQ(settle("ImportTPack"), "null");
  shell.answerDialog(tpack::Fail("el diálogo falló"));
  EXPECT_ERROR_TEXT(call("ImportTPack"), "el diálogo falló");
  EXPECT_TRUE(fs::is_empty(workspace()));
  EXPECT_EQ(shell.openDialogs().at(0),
            (shell::OpenDialogOptions{"Importar .tpack / .tavropack", {{"Tavro Pack", "*.tpack;*.tavropack;*.zip;*.json"}}}));
}

TEST_F(Import, LegacyJsonBecomesAPack) {
  struct Case {
    std::string file, content, id;
  };
  const Case cases[] = {
      {"bundle.JSON", R"({"packs": {"zz": {"displayName": "Z"}, "aa": {"displayName": "A"}}})", "zz"},
      {"whole.json", R"({"packs": {}, "displayName": "Whole"})", "whole"},
      {"Mi Pack.json", R"({"displayName": "Mío", "isProtectedByAuthor": true})", "Mi Pack"},
      {"nulls.json", R"({"packs": null})", "nulls"},
  };
  for (const auto& c : cases) {
    spit(data / c.file, c.content);
    shell.answerDialog(data / c.file);
    const auto imported = call("ImportTPack");
    ASSERT_TRUE(imported.has_value()) << c.file << ": " << imported.error().text();
    EXPECT_EQ(tpack::ParseManifest(**imported)->ID, c.id);
    EXPECT_EQ(tpack::ParseManifest(slurp(project(c.id) + "/manifest.json"))->ID, c.id) << c.file;
  }
  EXPECT_FALSE(fs::exists(project("aa")));  // one pack of a bundle, the first
  EXPECT_TRUE(importLeftovers().empty());
}

TEST_F(Import, LegacyJsonKeepsWhatTheFolderHeldAndRefusesBadIds) {
  fs::create_directories(project("keep") + "/overrides");
  spit(project("keep") + "/icon.png", "png");
  spit(data / "keep.json", R"({"displayName": "K"})");
  shell.answerDialog(data / "keep.json");
  ASSERT_TRUE(call("ImportTPack").has_value());
  EXPECT_TRUE(fs::exists(project("keep") + "/icon.png"));
  EXPECT_TRUE(fs::exists(project("keep") + "/overrides"));

  spit(data / ".json", "{}");
  shell.answerDialog(data / ".json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "el pack no tiene id");
  spit(data / "bad.json", R"({"packs": {"../up": {}}})");
  shell.answerDialog(data / "bad.json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "id de pack no válido: ../up");
  spit(data / "broken.json", R"({"displayName": 3})");
  shell.answerDialog(data / "broken.json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "json: displayName: expected string, found number");
  EXPECT_EQ(std::vector<std::string>{"keep"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(workspace())) names.push_back(e.path().filename());
    return names;
  }());
}

}  // namespace
