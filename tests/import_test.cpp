#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>

#include "studio_fixture.h"
#include "tpack/manifest.h"
#include "zip_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using Import = StudioTest;

mode_t currentMask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Every file under `root` with its content and mode.
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const std::string& root) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    files[fs::relative(entry.path(), root).string()] = {entry.is_regular_file() ? slurp(entry.path()) : "<dir>",
                                                        st.st_mode & 07777};
  }
  return files;
}

// The question an import answers with when ids are taken: its handle and the
// ids, as the JSON lists them ("\"a\",\"b\""). Empty when `json` is no question.
std::pair<std::string, std::string> question(const std::string& json) {
  static const std::regex shape(R"re(\{"pending":"([0-9a-f]{48})","existing":\[(.*)\]\})re");
  std::smatch m;
  if (!std::regex_match(json, m, shape)) return {};
  return {m[1], m[2]};
}

// The ids of the manifests in an answer of several imported packs.
std::vector<std::string> importedIDs(const std::string& json) {
  std::vector<std::string> ids;
  static const std::regex id(R"re(\{"format":"[^"]*","format_version":\d+,"id":"([^"]*)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// Mounts a tmpfs of `size` over `dir`, seen only by this process: it enters a
// mount namespace of its own (and a user namespace, without root). "" when
// mounted, else why not. For a forked child only.
std::string mountSmallTmpfs(const std::string& dir, const std::string& size) {
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    spit("/proc/self/setgroups", "deny");
    spit("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    spit("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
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

  // Imports the archive at `path` through the dialog, replacing the pack of its id.
  studio::CallResult importFile(const std::string& path) {
    shell.answerDialog(path);
    return call("ImportTPack", R"(["replace"])");
  }

  // Cancels through the table at the first progress report that has every
  // entry out: the import then still sets modes and puts the tree in place.
  void cancelOnceEveryEntryIsOut() {
    shell.onEmit([this, cancelled = false](const ScriptedShell::Event& event) mutable {
      static const std::regex whole(R"re(.*"done":(\d+),"total":\1,.*)re");
      if (event.name != "tpack:progress" || cancelled || !std::regex_match(event.json, whole)) return;
      cancelled = true;
      EXPECT_TRUE(call("CancelOperation").has_value());
    });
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

TEST_F(ImportArchive, AnIdThatIsNoSlugLandsInItsSlugsFolderWhereEveryOperationFindsIt) {
  writeZip(data / "p.zip", {{"manifest.json", R"({"id": "Mi Pack", "display_name": "Mío"})"}, {"mods/a.jar", "jar"}});
  const auto imported = importFile(data / "p.zip");
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  EXPECT_EQ(tpack::ParseManifest(**imported)->ID, "Mi Pack");  // the id as carried
  EXPECT_EQ(slurp(project("mi-pack") + "/mods/a.jar"), "jar");
  EXPECT_NE(ok("ListProjects").find(R"("id":"Mi Pack")"), std::string::npos);

  // The list's id opens, saves and exports that one folder: no second pack.
  auto loaded = tpack::ParseManifest(ok("LoadProject", R"(["Mi Pack"])")).value();
  EXPECT_EQ(loaded.DisplayName, "Mío");
  ok("SaveProject", "[" + tpack::json::Marshal(loaded, tpack::json::Style::kCompact).value() + "]");
  shell.answerDialog(data / "out.tpack");
  EXPECT_EQ(ok("ExportTPack", R"(["Mi Pack"])"), "\"" + (data / "out.tpack") + "\"");
  EXPECT_EQ(slurp(project("mi-pack") + "/mods/a.jar"), "jar");

  // A legacy file named by a non-slug id goes the same way.
  spit(data / "Otro Pack.json", R"({"displayName": "Otro"})");
  shell.answerDialog(data / "Otro Pack.json");
  EXPECT_EQ(tpack::ParseManifest(ok("ImportTPack"))->ID, "Otro Pack");
  EXPECT_EQ(tpack::ParseManifest(slurp(project("otro-pack") + "/manifest.json"))->ID, "Otro Pack");

  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(workspace())) folders.push_back(entry.path().filename());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"alpha", "mi-pack", "otro-pack"}));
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
      {"noslug.tpack", {{"manifest.json", R"({"id": "¡Ñ!"})"}}, "id vacío"},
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

TEST_F(ImportArchive, ReportsItsProgressAndACancelLeavesThePackAsItWas) {
  std::mt19937 random(5);
  std::string large(3u << 20, '\0');  // letters: the fixture's entries are text
  for (auto& c : large) c = static_cast<char>('a' + random() % 26);
  writeZip(data / "big.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {"mods/big.jar", large}});

  cancelAtFirstProgress();
  EXPECT_ERROR_TEXT(importFile(data / "big.tpack"), "cancelado");
  EXPECT_EQ(snapshot(project("alpha")), before);
  EXPECT_TRUE(importLeftovers().empty());

  shell.onEmit(nullptr);
  ASSERT_TRUE(importFile(data / "big.tpack").has_value());
  const auto reports = progressEvents("import", "alpha");
  ASSERT_GE(reports.size(), 2u);  // the cancelled run's first, then the whole run's
  EXPECT_EQ(reports.back().first, reports.back().second);
  EXPECT_EQ(reports.back().second, large.size() + std::string_view(R"({"id": "alpha"})").size());
  EXPECT_TRUE(slurp(project("alpha") + "/mods/big.jar") == large);
}

// A cancel that lands once every entry is out, while the import still gives the
// tree its modes and puts it in place, stops it all the same.
TEST_F(ImportArchive, ACancelAfterTheLastEntryStillLeavesThePackAsItWas) {
  ZipEntries entries{{"manifest.json", R"({"id": "alpha"})"}};
  for (int i = 0; i < 500; ++i) entries.push_back({"overrides/f" + std::to_string(i) + ".cfg", "x"});
  writeZip(data / "many.tpack", entries);
  cancelOnceEveryEntryIsOut();
  EXPECT_ERROR_TEXT(importFile(data / "many.tpack"), "cancelado");
  EXPECT_EQ(snapshot(project("alpha")), before);
  EXPECT_TRUE(importLeftovers().empty());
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
  EXPECT_EQ(
      shell.openDialogs().at(0),
      (shell::OpenDialogOptions{"Importar .tpack / .tavropack", {{"Tavro Pack", "*.tpack;*.tavropack;*.zip;*.json"}}}));
}

// A fifo or a device chosen as the file is refused as it opens: never waited on
// for a writer, never read without end.
TEST_F(Import, AFileThatIsNoRegularFileIsRefusedAtOnce) {
  const auto fifo = data / "pack.tpack";
  const auto fifoJson = data / "pack.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifoJson.c_str(), 0600), 0);
  for (const auto& path : {fifo, fifoJson, std::string("/dev/zero")}) {
    shell.answerDialog(path);
    EXPECT_ERROR_TEXT(call("ImportTPack"), path + " no es un archivo normal");
  }
  EXPECT_TRUE(importLeftovers().empty());
}

TEST_F(Import, LegacyJsonBecomesAPack) {
  struct Case {
    std::string file, content, id, folder;
  };
  const Case cases[] = {
      {"whole.json", R"({"packs": {}, "displayName": "Whole"})", "whole", "whole"},
      {"Mi Pack.json", R"({"displayName": "Mío", "isProtectedByAuthor": true})", "Mi Pack", "mi-pack"},
      {"nulls.json", R"({"packs": null})", "nulls", "nulls"},
  };
  for (const auto& c : cases) {
    spit(data / c.file, c.content);
    shell.answerDialog(data / c.file);
    const auto imported = call("ImportTPack");
    ASSERT_TRUE(imported.has_value()) << c.file << ": " << imported.error().text();
    EXPECT_EQ(tpack::ParseManifest(**imported)->ID, c.id);
    EXPECT_EQ(tpack::ParseManifest(slurp(project(c.folder) + "/manifest.json")).value().ID, c.id) << c.file;
  }
  EXPECT_TRUE(importLeftovers().empty());
}

TEST_F(Import, LegacyJsonKeepsWhatTheFolderHeldAndRefusesBadIds) {
  fs::create_directories(project("keep") + "/overrides");
  spit(project("keep") + "/icon.png", "png");
  spit(data / "keep.json", R"({"displayName": "K"})");
  shell.answerDialog(data / "keep.json");
  ASSERT_TRUE(call("ImportTPack", R"(["replace"])").has_value());
  EXPECT_TRUE(fs::exists(project("keep") + "/icon.png"));
  EXPECT_TRUE(fs::exists(project("keep") + "/overrides"));

  spit(data / ".json", "{}");
  shell.answerDialog(data / ".json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "el pack no tiene id");
  spit(data / "bad.json", R"({"packs": {"../up": {}}})");
  shell.answerDialog(data / "bad.json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "id de pack no válido: ../up");
  spit(data / "Ñ.json", "{}");
  shell.answerDialog(data / "Ñ.json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "id vacío");
  spit(data / "broken.json", R"({"displayName": 3})");
  shell.answerDialog(data / "broken.json");
  EXPECT_ERROR_TEXT(call("ImportTPack"), "json: displayName: expected string, found number");
  EXPECT_EQ(std::vector<std::string>{"keep"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(workspace())) names.push_back(e.path().filename());
    return names;
  }());
}

// Each level of a deep tree must not hold a descriptor of its own: 200 levels
// import, replace and are cleaned up under a limit of 64 open files.
TEST_F(ImportArchive, ADeepPackImportsAndIsRemovedUnderALowDescriptorLimit) {
  std::string deep;
  for (int level = 0; level < 200; ++level) deep += "d/";
  writeZip(data / "deep.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {deep + "f.txt", "hondo"}});
  writeZip(data / "deep-bad.tpack", {{deep + "f.txt", "hondo"}, {"manifest.json", R"({"id": ".."})"}});
  const auto verdict = inChild([&]() -> std::string {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    // The first import replaces a shallow pack, the second a deep one, the third
    // fails after extracting: each leaves a deep tree to remove.
    for (const auto* archive : {"deep.tpack", "deep.tpack", "deep-bad.tpack"}) {
      const auto imported = importFile(data / archive);
      if (std::string(archive) == "deep-bad.tpack") {
        if (imported) return "an id of \"..\" was imported";
      } else if (!imported) {
        return std::string(archive) + ": " + imported.error().text();
      }
      if (!importLeftovers().empty()) return std::string(archive) + " left " + importLeftovers().front();
    }
    if (slurp(project("alpha") + "/" + deep + "f.txt") != "hondo") return "the deep file is missing";
    struct stat st {};
    if (::stat((project("alpha") + "/" + deep).c_str(), &st) != 0 || (st.st_mode & 0777) != (0755 & ~currentMask())) {
      return "the deepest folder did not get its mode";
    }
    return "";
  });
  EXPECT_EQ(verdict, "");
}

// Out of space half way through an import, of an archive or of a legacy file
// whose manifest alone is too large: the pack of that id is left byte for byte,
// the temporary folder goes, and the space with it.
TEST_F(ImportArchive, AFullDiskFailsTheImportAndLeavesThePackAsItWas) {
  const std::string tooLarge(8 << 20, 'x');  // the disk holds 4 MiB
  writeZip(data / "big.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {"mods/big.jar", tooLarge}});
  spit(data / "alpha.json", R"({"displayName": "Grande", "description": ")" + tooLarge + R"("})");
  writeZip(data / "small.tpack", {{"manifest.json", R"({"id": "alpha", "display_name": "Cabe"})"}});
  const auto verdict = inChild([&]() -> std::string {
    if (auto refused = mountSmallTmpfs(workspace(), "4m"); !refused.empty()) return "skip: " + refused;
    // The workspace is now the small disk; the pack to keep goes onto it.
    if (!call("NewProject", R"(["alpha", "Alpha"])")) return "NewProject failed on the small disk";
    fs::create_directories(project("alpha") + "/overrides");
    spit(project("alpha") + "/overrides/old.cfg", "old");
    const auto kept = snapshot(project("alpha"));

    for (const auto* file : {"big.tpack", "alpha.json"}) {
      const auto imported = importFile(data / file);
      if (imported) return std::string(file) + " was imported onto a disk too small for it";
      if (imported.error().code() != std::errc::no_space_on_device) {
        return std::string(file) + ": not the disk's error: " + imported.error().text();
      }
      if (snapshot(project("alpha")) != kept) return std::string(file) + " changed the pack";
      if (!importLeftovers().empty()) return std::string(file) + " left " + importLeftovers().front();
    }

    const auto small = importFile(data / "small.tpack");
    if (!small) return "the space did not come back: " + small.error().text();
    if (tpack::ParseManifest(slurp(project("alpha") + "/manifest.json"))->DisplayName != "Cabe") return "not replaced";
    return "";
  });
  if (verdict.starts_with("skip: ")) GTEST_SKIP() << "no tmpfs of our own here: " << verdict.substr(6);
  EXPECT_EQ(verdict, "");
}

// An import onto a taken id asks before a byte moves, and the answer imports
// the file the dialog gave without asking for it again.
TEST_F(ImportArchive, ATakenIdIsAskedAboutAndTheAnswerImportsTheSameFile) {
  fs::create_directories(project("alpha") + "/exports");
  spit(project("alpha") + "/exports/version.json", "publicado");
  before = snapshot(project("alpha"));
  writeZip(data / "alpha.tpack",
           {{"manifest.json", R"({"id": "alpha", "display_name": "Nuevo"})"}, {"overrides/new.cfg", "new"}});
  const auto asked = [&] {
    shell.answerDialog(data / "alpha.tpack");
    const auto [handle, ids] = question(ok("ImportTPack"));
    EXPECT_EQ(ids, R"("alpha")");
    EXPECT_EQ(snapshot(project("alpha")), before);
    return handle;
  };

  auto handle = asked();
  const auto copy = tpack::ParseManifest(ok("ImportTPackAs", R"([")" + handle + R"(", "copy"])")).value();
  EXPECT_EQ(copy.ID, "alpha-2");
  EXPECT_EQ(copy.DisplayName, "Nuevo");
  EXPECT_EQ(tpack::ParseManifest(slurp(project("alpha-2") + "/manifest.json"))->ID, "alpha-2");
  EXPECT_EQ(slurp(project("alpha-2") + "/overrides/new.cfg"), "new");
  // A handle serves once.
  EXPECT_ERROR_TEXT(call("ImportTPackAs", R"([")" + handle + R"(", "copy"])"),
                    "esa importación ya no está pendiente; elegí el archivo de nuevo");

  EXPECT_EQ(tpack::ParseManifest(ok("ImportTPackAs", R"([")" + asked() + R"(", "copy"])"))->ID, "alpha-3");
  EXPECT_EQ(settle("ImportTPackAs", R"([")" + asked() + R"(", "cancel"])"), "null");
  EXPECT_FALSE(fs::exists(project("alpha-4")));
  for (const auto* wrong : {"ask", "sideways"}) {
    EXPECT_ERROR_TEXT(call("ImportTPackAs", R"([")" + asked() + R"(", ")" + wrong + R"("])"),
                      std::string("modo de importación desconocido: ") + wrong);
  }
  EXPECT_ERROR_TEXT(call("ImportTPack", R"(["sideways"])"), "modo de importación desconocido: sideways");

  // Replacing swaps the pack's content and keeps what it had published.
  EXPECT_EQ(tpack::ParseManifest(ok("ImportTPackAs", R"([")" + asked() + R"(", "replace"])"))->ID, "alpha");
  const auto after = snapshot(project("alpha"));
  EXPECT_EQ(after.at("overrides/new.cfg").first, "new");
  EXPECT_FALSE(after.contains("overrides/old.cfg"));
  EXPECT_EQ(after.at("exports/version.json"), before.at("exports/version.json"));
  EXPECT_TRUE(importLeftovers().empty());
  EXPECT_EQ(shell.openDialogs().size(), 6u);  // one per question asked, none for an answer
}

// Whatever fails on the way, the pack stays whole with its exports, and what an
// archive carries under exports/ never takes their place.
TEST_F(ImportArchive, ReplacingKeepsThePacksExportsThroughSuccessAndFailure) {
  fs::create_directories(project("alpha") + "/exports");
  spit(project("alpha") + "/exports/version.json", "publicado");
  spit(project("alpha") + "/exports/alpha-0.1.0.tpack", "archivo");
  before = snapshot(project("alpha"));
  writeZip(data / "traversal.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {"../evil.txt", "x"}});
  writeZip(data / "bad.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {"mods/a.jar", "CORRUPTME"}},
           /*stored=*/true);
  spoil(data / "bad.tpack", "CORRUPTME");
  ZipEntries many{{"manifest.json", R"({"id": "alpha"})"}};
  for (int i = 0; i < 300; ++i) many.push_back({"overrides/f" + std::to_string(i) + ".cfg", "x"});
  writeZip(data / "many.tpack", many);

  EXPECT_ERROR_PREFIX(importFile(data / "traversal.tpack"), "path traversal");
  EXPECT_ERROR_TEXT(importFile(data / "bad.tpack"), "zip: checksum error");
  // A cancel once every entry is out: the last step before the swap.
  cancelOnceEveryEntryIsOut();
  EXPECT_ERROR_TEXT(importFile(data / "many.tpack"), "cancelado");
  shell.onEmit(nullptr);
  EXPECT_EQ(snapshot(project("alpha")), before);
  EXPECT_TRUE(importLeftovers().empty());

  writeZip(data / "new.tpack", {{"manifest.json", R"({"id": "alpha"})"}, {"exports/stale.txt", "del archivo"}});
  ASSERT_TRUE(importFile(data / "new.tpack").has_value());
  const auto after = snapshot(project("alpha"));
  for (const auto* kept : {"exports/version.json", "exports/alpha-0.1.0.tpack"}) {
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  }
  EXPECT_FALSE(after.contains("exports/stale.txt"));
  EXPECT_FALSE(after.contains("overrides/old.cfg"));
}

// Copies take the first id whose folder is free, whatever holds the others,
// and carry that id in their manifest; an id that is no slug copies as written.
TEST_F(Import, ACopyTakesTheNextFreeId) {
  const studio::Workspace core(workspace(), fixedClock());
  ASSERT_TRUE(core.create("alpha", "Alpha"));
  spit(project("alpha-3"), "a file in the way");
  writeZip(data / "alpha.tpack", {{"manifest.json", R"({"id": "alpha"})"}});
  writeZip(data / "mi.tpack", {{"manifest.json", R"({"id": "Mi Pack"})"}});
  spit(data / "alpha.json", R"({"displayName": "Legado"})");
  struct Case {
    std::string file, id, folder;
  };
  const Case cases[] = {
      {"alpha.tpack", "alpha-2", "alpha-2"},  {"alpha.tpack", "alpha-4", "alpha-4"},
      {"alpha.json", "alpha-5", "alpha-5"},   {"mi.tpack", "Mi Pack", "mi-pack"},
      {"mi.tpack", "Mi Pack-2", "mi-pack-2"},
  };
  for (const auto& c : cases) {
    const auto outcome = core.importFrom(data / c.file, {}, studio::ImportMode::kCopy);
    ASSERT_TRUE(outcome) << c.file << ": " << outcome.error().text();
    ASSERT_EQ(outcome->packs.size(), 1u);
    EXPECT_TRUE(outcome->existing.empty());
    EXPECT_EQ(outcome->packs[0].ID, c.id);
    EXPECT_EQ(tpack::ParseManifest(slurp(project(c.folder) + "/manifest.json"))->ID, c.id) << c.file;
  }
  EXPECT_EQ(slurp(project("alpha-3")), "a file in the way");
  EXPECT_EQ(core.importFrom(data / "alpha.json", {})->existing, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(importLeftovers().empty());
}

TEST_F(Import, ALegacyBundleBringsEveryPackEachByTheSameRules) {
  ok("NewProject", R"(["zz", "Viejo"])");
  fs::create_directories(project("zz") + "/exports");
  spit(project("zz") + "/exports/version.json", "publicado");
  spit(data / "bundle.JSON", R"({"packs": {"zz": {"displayName": "Z"}, "aa": {"displayName": "A"}}})");

  // Asked about the taken id before any pack of the file is written.
  shell.answerDialog(data / "bundle.JSON");
  const auto [handle, ids] = question(ok("ImportTPack"));
  EXPECT_EQ(ids, R"("zz")");
  EXPECT_FALSE(fs::exists(project("aa")));
  EXPECT_EQ(importedIDs(ok("ImportTPackAs", R"([")" + handle + R"(", "copy"])")),
            (std::vector<std::string>{"zz-2", "aa"}));
  EXPECT_EQ(tpack::ParseManifest(slurp(project("zz") + "/manifest.json"))->DisplayName, "Viejo");
  EXPECT_EQ(tpack::ParseManifest(slurp(project("zz-2") + "/manifest.json"))->DisplayName, "Z");

  shell.answerDialog(data / "bundle.JSON");
  EXPECT_EQ(importedIDs(ok("ImportTPack", R"(["replace"])")), (std::vector<std::string>{"zz", "aa"}));
  EXPECT_EQ(tpack::ParseManifest(slurp(project("zz") + "/manifest.json"))->DisplayName, "Z");
  EXPECT_EQ(slurp(project("zz") + "/exports/version.json"), "publicado");

  // A bundle with one bad pack brings none of them.
  struct Case {
    std::string content, error;
  };
  const Case cases[] = {
      {R"({"packs": {"b1": {"displayName": "B"}, "b2": {"displayName": 3}}})",
       "json: displayName: expected string, found number"},
      {R"({"packs": {"b1": {}, "B1": {}}})", "dos packs del archivo van a la misma carpeta b1: b1 y B1"},
  };
  for (const auto& c : cases) {
    spit(data / "mal.json", c.content);
    shell.answerDialog(data / "mal.json");
    EXPECT_ERROR_TEXT(call("ImportTPack", R"(["copy"])"), c.error);
    EXPECT_FALSE(fs::exists(project("b1"))) << c.content;
  }
}

}  // namespace
