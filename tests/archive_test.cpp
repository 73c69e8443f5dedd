// The archive library on its own terms: what WriteZip does to the project and
// how its errors read. Interoperability with other ZIP tools is checked from
// the command line in archive_cli_test.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "test_support.h"
#include "tpack/archive.h"
#include "tpack/file_io.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A small project: manifest, icon, an override and an earlier feed.
std::string makeProject(const TempDir& dir, std::string_view manifest) {
  const auto project = dir / "pack";
  fs::create_directories(project + "/overrides/config");
  fs::create_directories(project + "/exports");
  fs::create_directories(project + "/empty");
  spit(project + "/manifest.json", manifest);
  spit(project + "/icon.png", "\x89PNG");
  spit(project + "/overrides/config/a.toml", "a = 1\n");
  spit(project + "/exports/version.json", "{}");
  return project;
}

// The archive's files, extracted again, as relative path -> content.
std::map<std::string, std::string> contentsOf(const TempDir& dir, const std::string& archive) {
  const auto out = dir / "check";
  fs::remove_all(out);
  EXPECT_TRUE(tpack::ExtractZip(archive, out).has_value());
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), out).string()] = slurp(entry.path());
  }
  return files;
}

TEST(WriteZip, RewritesTheManifestAndArchivesEveryFile) {
  TempDir dir;
  const auto project =
      makeProject(dir, R"({"format": "old", "format_version": 7, "id": "demo",
                           "updater": {"url": "", "channel": "beta"}, "mods": [ 1 ]})");
  ASSERT_TRUE(tpack::WriteZip(project, dir / "out/demo.tpack", fixedClock()).has_value());

  const auto manifest = tpack::ParseManifest(slurp(project + "/manifest.json")).value();
  EXPECT_EQ(manifest.Format, "tpack");
  EXPECT_EQ(manifest.FormatVersion, 1);
  EXPECT_EQ(manifest.UpdatedAt, "2026-12-14T05:50:42Z");
  EXPECT_EQ(manifest.Updater, tpack::DefaultUpdater("demo"));  // the channel goes back to stable too

  const auto files = contentsOf(dir, dir / "out/demo.tpack");
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"exports/version.json", "{}"},
                       {"icon.png", "\x89PNG"},
                       {"manifest.json", slurp(project + "/manifest.json")},
                       {"overrides/config/a.toml", "a = 1\n"},
                   }));
}

TEST(WriteZip, KeepsASetUpdaterAndAnEmptyOneWithoutId) {
  TempDir dir;
  auto project = makeProject(dir, R"({"id": "demo", "updater": {"url": "https://mine/v.json", "channel": "beta"}})");
  ASSERT_TRUE(tpack::WriteZip(project, dir / "a.tpack").has_value());
  EXPECT_EQ(tpack::ReadManifestFromZip(dir / "a.tpack")->Updater, (tpack::Updater{"https://mine/v.json", "beta"}));

  spit(project + "/manifest.json", R"({"updater": {"url": "", "channel": "beta"}})");
  ASSERT_TRUE(tpack::WriteZip(project, dir / "b.tpack").has_value());
  EXPECT_EQ(tpack::ReadManifestFromZip(dir / "b.tpack")->Updater, (tpack::Updater{"", "beta"}));
}

TEST(WriteZip, PassesOverTheArchiveItWritesWhateverItsSpelling) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  spit(project + "/exports/older.tpack", "an earlier export is an ordinary file");
  fs::create_symlink(project + "/exports", dir / "alias");

  // The same file reached through a link and a spelling of its own.
  ASSERT_TRUE(tpack::WriteZip(project, dir / "alias/.//demo.tpack").has_value());
  const auto files = contentsOf(dir, project + "/exports/demo.tpack");
  EXPECT_FALSE(files.contains("exports/demo.tpack"));
  EXPECT_TRUE(files.contains("exports/older.tpack"));

  // Exporting again replaces the archive rather than growing it.
  const auto size = fs::file_size(project + "/exports/demo.tpack");
  ASSERT_TRUE(tpack::WriteZip(project, project + "/exports/demo.tpack").has_value());
  EXPECT_EQ(fs::file_size(project + "/exports/demo.tpack"), size);
}

TEST(WriteZip, ManifestErrorsAreWrappedAndTouchNothing) {
  TempDir dir;
  const auto project = dir / "pack";
  fs::create_directories(project);
  EXPECT_ERROR_TEXT(tpack::WriteZip(project, dir / "x/out.tpack"),
                    "leer manifest: open " + project + "/manifest.json: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "x"));

  spit(project + "/manifest.json", R"({"id": 1})");
  const auto failed = tpack::WriteZip(project, dir / "out.tpack");
  EXPECT_ERROR_TEXT(failed, "parse manifest: json: id: expected string, found number");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->text(), "json: id: expected string, found number");
  EXPECT_EQ(slurp(project + "/manifest.json"), R"({"id": 1})");
  EXPECT_FALSE(fs::exists(dir / "out.tpack"));
}

TEST(WriteZip, AFailedWalkStillLeavesAReadableArchive) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  fs::create_symlink(project + "/nowhere", project + "/j-dangling");  // after icon.png, before manifest.json

  EXPECT_ERROR_TEXT(tpack::WriteZip(project, dir / "out.tpack"),
                    "open " + project + "/j-dangling: No such file or directory");
  const auto files = contentsOf(dir, dir / "out.tpack");
  EXPECT_EQ(files.size(), 2u);  // exports/version.json and icon.png
  EXPECT_TRUE(files.contains("icon.png"));
}

TEST(WriteZip, UnwritableArchivePathIsTheFileSystemsError) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  EXPECT_ERROR_TEXT(tpack::WriteZip(project, project + "/icon.png/out.tpack"),
                    "mkdir " + project + "/icon.png: Not a directory");
}

TEST(ReadingArchives, ReportsWhatIsWrong) {
  TempDir dir;
  spit(dir / "plain.txt", "not a zip at all");
  EXPECT_ERROR_TEXT(tpack::ReadManifestFromZip(dir / "plain.txt"), "zip: not a valid zip file: " + (dir / "plain.txt"));
  EXPECT_ERROR_TEXT(tpack::ExtractZip(dir / "missing.zip", dir / "out"),
                    "open " + (dir / "missing.zip") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "out"));  // nothing is created for an archive that cannot be opened

  const auto project = makeProject(dir, R"({"id": "demo"})");
  fs::remove(project + "/manifest.json");
  spit(project + "/manifest.json", "{}");
  ASSERT_TRUE(tpack::WriteZip(project, dir / "ok.tpack").has_value());
  EXPECT_EQ(tpack::ReadManifestFromZip(dir / "ok.tpack")->Format, "tpack");
}

// Extraction makes the destination through MakeDirs, whatever path it is given.
TEST(MakeDirs, MakesDeepPathsInALoopAndRefusesOverlongOnesAtOnce) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 100; ++i) deep += "/d";
  ASSERT_TRUE(tpack::MakeDirs(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));

  // Deeper than any path the kernel takes: once enough to exhaust the stack.
  std::string tooDeep = dir.path();
  for (int i = 0; i < 30000; ++i) tooDeep += "/e";
  EXPECT_ERROR_TEXT(tpack::MakeDirs(tooDeep), "mkdir " + tooDeep + ": File name too long");
  EXPECT_FALSE(fs::exists(dir / "e"));
}

}  // namespace
