/*
 * Tests the manifest lifecycle. NewManifest fills defaults and the feed URL, and EncodeManifest
 * writes a fixed member order, leaving out empty lists and notes. SaveManifest stamps UpdatedAt
 * and replaces the file whole: readers never see a mixture, links are followed, modes are kept and
 * failures leave the old file. EnsureWorkDir creates or loads a pack, and FormatTimestamp writes
 * UTC whole seconds. TempDir, spit, slurp, namesIn and the clocks come from the test support
 * headers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "small_disk.h"
#include "test_support.h"
#include "tpack/file_io.h"
#include "tpack/manifest.h"

namespace {

using namespace testing_support;
using tpack::json::RawJSON;

std::string feedURL(std::string_view id) {
  return "https://" + std::string(tpack::PublisherHost()) + "/dl/tavro/modpacks/" + std::string(id) + "/version.json";
}

// The exact text of a new manifest. Both timestamps are the single fixedClock reading, and "mods"
// and "repositories" start as an empty array and an empty object.
std::string newManifestText(std::string_view id, std::string_view name) {
  return "{\n"
         "  \"format\": \"tpack\",\n"
         "  \"format_version\": 1,\n"
         "  \"id\": \"" +
         std::string(id) +
         "\",\n"
         "  \"display_name\": \"" +
         std::string(name) +
         "\",\n"
         "  \"description\": \"\",\n"
         "  \"author\": \"\",\n"
         "  \"copyright\": \"\",\n"
         "  \"icon\": \"icon.png\",\n"
         "  \"game_version\": \"1.21.1\",\n"
         "  \"loader\": \"neoforge\",\n"
         "  \"pack_version\": \"0.1.0\",\n"
         "  \"created_at\": \"2026-12-14T05:50:42Z\",\n"
         "  \"updated_at\": \"2026-12-14T05:50:42Z\",\n"
         "  \"policy\": {\n"
         "    \"is_protected_by_author\": true,\n"
         "    \"allow_mod_auto_updates\": false,\n"
         "    \"block_pack_mod_updates\": true,\n"
         "    \"allow_open_folder\": false,\n"
         "    \"default_resource_packs\": [],\n"
         "    \"default_shader_packs\": [],\n"
         "    \"hide_mods_ui\": true\n"
         "  },\n"
         "  \"updater\": {\n"
         "    \"url\": \"" +
         feedURL(id) +
         "\",\n"
         "    \"channel\": \"stable\"\n"
         "  },\n"
         "  \"mods\": [],\n"
         "  \"repositories\": {}\n"
         "}";
}

TEST(NewManifest, WrittenExactlyAndReadBackEqual) {
  const auto manifest = tpack::NewManifest("my-pack", "My Pack", fixedClock());
  const auto text = tpack::EncodeManifest(manifest);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, newManifestText("my-pack", "My Pack"));
  EXPECT_EQ(tpack::ParseManifest(*text), manifest);
}

// The id goes into the URL verbatim. An empty id leaves a double slash, and spaces and slashes are
// not escaped.
TEST(NewManifest, PutsTheIdIntoTheFeedURLUnchanged) {
  EXPECT_EQ(tpack::NewManifest("", "x").Updater.URL,
            "https://" + std::string(tpack::PublisherHost()) + "/dl/tavro/modpacks//version.json");
  EXPECT_EQ(tpack::NewManifest("a b/c", "x").Updater.URL, feedURL("a b/c"));
  EXPECT_EQ(tpack::DefaultFeedURL("{id}"), feedURL("{id}"));  // replaced once, not again inside itself
}

// An empty "assets" list and empty notes are left out. Unset policy lists and unset raw mods and
// repositories are written as null. Once filled, assets, exclude_mods and notes close the document
// in that order.
TEST(ManifestFile, LeavesOutEmptyListsAndNotesButWritesAbsentRawAndPolicyListsAsNull) {
  auto m = tpack::ParseManifest(R"({"id": "x", "policy": {"hide_mods_ui": true}, "assets": [], "notes": ""})");
  ASSERT_TRUE(m.has_value());
  const auto text = tpack::EncodeManifest(*m).value();
  EXPECT_NE(text.find("    \"default_resource_packs\": null,\n    \"default_shader_packs\": null,\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"mods\": null,\n  \"repositories\": null\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("assets"), std::string::npos);
  EXPECT_EQ(text.find("notes"), std::string::npos);

  m->Assets = {"a"};
  m->ExcludeMods = {"b"};
  m->Notes = "n";
  EXPECT_TRUE(tpack::EncodeManifest(*m)->ends_with(
      "  \"assets\": [\n    \"a\"\n  ],\n  \"exclude_mods\": [\n    \"b\"\n  ],\n  \"notes\": \"n\"\n}"));
}

// Raw mods are reindented but keep tokens and duplicate keys. Encoding the parsed output again
// reproduces it exactly.
TEST(ManifestFile, ReindentsRawModsAtTheirPlaceKeepingTokens) {
  const auto m = tpack::ParseManifest(
      "{\"id\":\"x\",\"mods\": [\n"
      "        {\"id\": \"jei\",   \"size\": 1.50, \"w\": 1e2,\n"
      "         \"name\": \"caf\\u00e9\\/\", \"id\": \"dup\"},\n"
      "        [], {}\n"
      "      ]}");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  const auto text = tpack::EncodeManifest(*m).value();
  EXPECT_NE(text.find("  \"mods\": [\n"
                      "    {\n"
                      "      \"id\": \"jei\",\n"
                      "      \"size\": 1.50,\n"
                      "      \"w\": 1e2,\n"
                      "      \"name\": \"caf\\u00e9\\/\",\n"
                      "      \"id\": \"dup\"\n"
                      "    },\n"
                      "    [],\n"
                      "    {}\n"
                      "  ],\n"),
            std::string::npos)
      << text;
  // Written and read again, the document no longer changes.
  EXPECT_EQ(tpack::EncodeManifest(tpack::ParseManifest(text).value()).value(), text);
}

TEST(ManifestFile, EscapesMarkupAndReadsItBack) {
  auto m = tpack::NewManifest("x", "<b>Bold & \u2028</b>", fixedClock());
  const auto text = tpack::EncodeManifest(m).value();
  EXPECT_NE(text.find(R"("display_name": "\u003cb\u003eBold \u0026 \u2028\u003c/b\u003e")"), std::string::npos);
  EXPECT_EQ(tpack::ParseManifest(text)->DisplayName, "<b>Bold & \u2028</b>");
}

// SaveManifest stamps the caller's manifest with the clock it is given; fixedClock(60) reads one
// minute after fixedClock(). With umask 022 a new file gets 0644. The umask is restored right
// after, so later tests are unaffected.
TEST(SaveManifest, StampsUpdatedAtAndWritesWithMode0644) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  auto m = tpack::NewManifest("p", "P", fixedClock());
  const mode_t old = ::umask(022);
  ASSERT_TRUE(tpack::SaveManifest(path, m, fixedClock(60)).has_value());
  ::umask(old);
  EXPECT_EQ(m.UpdatedAt, "2026-12-14T05:51:42Z");
  EXPECT_EQ(m.CreatedAt, "2026-12-14T05:50:42Z");
  EXPECT_EQ(slurp(path), tpack::EncodeManifest(m).value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Rewriting a longer file truncates it.
  spit(path, std::string(10000, ' '));
  ASSERT_TRUE(tpack::SaveManifest(path, m, fixedClock()).has_value());
  EXPECT_EQ(slurp(path), tpack::EncodeManifest(m).value());
}

// The bad raw member fails encoding before the file is opened, so "previous" survives.
TEST(SaveManifest, InvalidRawMemberLeavesTheFileUntouched) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  spit(path, "previous");
  auto m = tpack::NewManifest("p", "P", fixedClock());
  m.Mods = RawJSON("[1,");
  EXPECT_ERROR_PREFIX(tpack::SaveManifest(path, m, fixedClock(5)), "json: raw value: syntax error");
  EXPECT_EQ(m.UpdatedAt, "2026-12-14T05:50:47Z");  // the stamp stays in the caller's record
  EXPECT_EQ(slurp(path), "previous");
}

// The error reads "open <path>: <system message>" and keeps the errno code for callers.
TEST(SaveManifest, MissingDirectoryIsTheFileSystemsError) {
  TempDir dir;
  auto m = tpack::NewManifest("p", "P");
  const auto path = dir / "absent/manifest.json";
  const auto saved = tpack::SaveManifest(path, m);
  EXPECT_ERROR_TEXT(saved, "open " + path + ": No such file or directory");
  EXPECT_EQ(saved.error().code(), std::errc::no_such_file_or_directory);
}

// The studio's small manifest and the agent's large one, rewritten over each
// other while a reader keeps reading: every read, and the file left at the end,
// is one of the two whole.
TEST(SaveManifest, ConcurrentWritersNeverShowAReaderAMixture) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  const auto small = tpack::NewManifest("p", "Studio", fixedClock());
  auto large = small;
  std::string mods = "[";
  // 2000 mod entries make the large text over 50 times the small one, so a torn or mixed file
  // would differ from both.
  for (int i = 0; i < 2000; ++i) mods += (i > 0 ? ",{\"id\": \"mod-" : "{\"id\": \"mod-") + std::to_string(i) + "\"}";
  large.Mods = RawJSON(mods + "]");
  const auto smallText = tpack::EncodeManifest(small).value();
  const auto largeText = tpack::EncodeManifest(large).value();
  ASSERT_GT(largeText.size(), 50 * smallText.size());
  spit(path, smallText);

  // Counts writers still running; the reader loops until both have finished.
  std::atomic<int> writing{2};
  std::atomic<int> failedWrites{0};
  auto writer = [&](tpack::Manifest manifest) {
    for (int round = 0; round < 300; ++round) {
      if (!tpack::SaveManifest(path, manifest, fixedClock())) ++failedWrites;
    }
    --writing;
  };
  int reads = 0, badReads = 0;
  std::string firstBad;
  std::thread reader([&] {
    while (writing > 0) {
      auto text = tpack::ReadFile(path);
      ++reads;
      // A read that fails, or matches neither text exactly, counts as bad; only the first bad read
      // is described.
      if (text && (*text == smallText || *text == largeText)) continue;
      if (++badReads == 1) firstBad = text ? std::to_string(text->size()) + " bytes" : text.error().text();
    }
  });
  std::thread studio(writer, small), agent(writer, large);
  studio.join();
  agent.join();
  reader.join();

  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(badReads, 0) << "of " << reads << " reads; the first: " << firstBad;
  const auto final = slurp(path);
  EXPECT_TRUE(final == smallText || final == largeText) << final.size() << " bytes";
  // No temporary file is left beside the manifest.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"manifest.json"});
}

// alias.json links to pack/manifest.json, which links to real/manifest.json, set to 0604. Saving
// through the alias must rewrite the real file and keep 0604, though umask 027 would clear the
// other-read bit on a new file.
TEST(SaveManifest, KeepsTheModeOfAnExistingFileAndWritesThroughALink) {
  TempDir dir;
  auto m = tpack::NewManifest("p", "P", fixedClock());
  const mode_t old = ::umask(027);
  std::filesystem::create_directories(dir / "real");
  spit(dir / "real/manifest.json", "old");
  ASSERT_EQ(::chmod((dir / "real/manifest.json").c_str(), 0604), 0);
  std::filesystem::create_directories(dir / "pack");
  std::filesystem::create_symlink("../real/manifest.json", dir / "pack/manifest.json");
  std::filesystem::create_symlink("manifest.json", dir / "pack/alias.json");

  // A link to a link to the file: the file is replaced, both links stay.
  const auto saved = tpack::SaveManifest(dir / "pack/alias.json", m, fixedClock());
  const auto fresh = tpack::SaveManifest(dir / "new.json", m, fixedClock());
  ::umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();

  EXPECT_TRUE(std::filesystem::is_symlink(dir / "pack/alias.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "pack/manifest.json"));
  EXPECT_EQ(slurp(dir / "real/manifest.json"), tpack::EncodeManifest(m).value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real/manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // a new file: 0644 less the umask
  EXPECT_EQ(namesIn(dir / "real"), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(namesIn(dir / "pack"), (std::vector<std::string>{"alias.json", "manifest.json"}));

  // A directory where the file belongs is refused before anything is written.
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_ERROR_TEXT(tpack::SaveManifest(dir / "folder.json", m), "open " + (dir / "folder.json") + ": Is a directory");
}

// A 64 KiB disk is filled before saving a larger manifest. The results are read from dir/after
// once the run returns.
TEST(SaveManifest, AFullDiskLeavesTheOldManifestWhole) {
  TempDir dir;
  const auto mountPoint = dir / "disk";
  std::filesystem::create_directories(mountPoint);
  const std::string original = tpack::EncodeManifest(tpack::NewManifest("p", "Old", fixedClock())).value();
  auto large = tpack::NewManifest("p", std::string(5000, 'x'), fixedClock());  // more than the page it replaces

  const auto run = onSmallDisk(mountPoint, 64 * 1024, dir / "after", [&] {
    spit(mountPoint + "/manifest.json", original);
    fillDisk(mountPoint);
    const auto saved = tpack::SaveManifest(mountPoint + "/manifest.json", large, fixedClock());
    return saved ? std::string("saved") : saved.error().text();
  });
  SKIP_WITHOUT_SMALL_DISK(run);
  EXPECT_EQ(run.said, "write " + mountPoint + "/manifest.json: No space left on device");
  EXPECT_EQ(slurp(dir / "after/manifest.json"), original);
  // Only the filler and the untouched original remain, so the failed save left no partial or
  // temporary file.
  EXPECT_EQ(namesIn(dir / "after"), (std::vector<std::string>{"filler", "manifest.json"}));
}

// steppingClock advances one second per reading. CreatedAt takes the first reading, and the save
// stamps UpdatedAt with the next. The missing parents a/b are created.
TEST(EnsureWorkDir, MakesANewPackWithTwoClockReadings) {
  TempDir dir;
  const auto project = dir / "a/b/pack";
  const auto m = tpack::EnsureWorkDir(project, "pack", "Pack", steppingClock());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->CreatedAt, "2026-12-14T05:50:42Z");
  EXPECT_EQ(m->UpdatedAt, "2026-12-14T05:50:43Z");
  EXPECT_EQ(slurp(project + "/manifest.json"), tpack::EncodeManifest(*m).value());
}

// An existing manifest is parsed and returned, and its file is never rewritten, so the new id and
// name are ignored.
TEST(EnsureWorkDir, KeepsAnExistingManifestByteForByte) {
  TempDir dir;
  const std::string original = "{ \"id\" : \"old\",\n\"display_name\":\"Old\", \"mods\": [ 1 ] }\n";
  spit(dir / "manifest.json", original);
  const auto m = tpack::EnsureWorkDir(dir.path(), "new", "New", fixedClock());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ID, "old");
  EXPECT_EQ(m->DisplayName, "Old");
  EXPECT_EQ(m->Mods, RawJSON("[ 1 ]"));
  EXPECT_EQ(m->Policy, tpack::Policy{});  // no defaults applied on reading
  EXPECT_EQ(slurp(dir / "manifest.json"), original);
}

// The half-written file is reported, not replaced with a new manifest.
TEST(EnsureWorkDir, ReturnsTheParseErrorOfAnInvalidManifestAndLeavesIt) {
  TempDir dir;
  spit(dir / "manifest.json", "{\"id\": ");
  EXPECT_ERROR_PREFIX(tpack::EnsureWorkDir(dir.path(), "x", "X"), "json: syntax error");
  EXPECT_EQ(slurp(dir / "manifest.json"), "{\"id\": ");
}

// A path under a regular file makes mkdir fail with ENOTDIR.
TEST(EnsureWorkDir, FailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  spit(dir / "file", "");
  EXPECT_ERROR_TEXT(tpack::EnsureWorkDir(dir / "file/pack", "x", "X"),
                    "mkdir " + (dir / "file/pack") + ": Not a directory");
}

// Under a non-UTC zone the output is unchanged, and 999 ms is dropped rather than rounded up. TZ
// is restored or unset afterwards. One millisecond before the epoch lands on the previous day's
// last second, so fractions are floored, not cut toward zero.
TEST(Timestamps, AreUtcWholeSecondsWhateverTheTimeZone) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  EXPECT_EQ(tpack::FormatTimestamp(at() + std::chrono::milliseconds(999)), "2026-12-14T05:50:42Z");
  EXPECT_EQ(tpack::NewManifest("x", "X", fixedClock()).CreatedAt, "2026-12-14T05:50:42Z");
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  using namespace std::chrono;
  EXPECT_EQ(tpack::FormatTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(tpack::FormatTimestamp(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(tpack::FormatTimestamp(sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59}),
            "2024-02-29T23:59:59Z");
}

}  // namespace
