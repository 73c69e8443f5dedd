/*
 * Tests the studio's publishing calls (ExportTPack, BuildUpdaterJSON, SetIconFromDialog and
 * DefaultUpdaterURL), scripting each dialog's answer through the fixture's shell as a path, "" for
 * a cancel, or a failure. The Publishing fixture creates mi-pack before each test, and its helpers
 * rewrite the pack's version and read back the feed it writes. The tests cover the export's file
 * names, progress reports and cancelling, the feed's digest, the limits on an icon's source, and
 * what a full disk leaves behind. The last test drives studio::Workspace directly with plain paths
 * and a stop token, with no shell.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "small_disk.h"
#include "studio/workspace.h"
#include "studio_fixture.h"
#include "tpack/archive.h"
#include "tpack/feed.h"
#include "tpack/manifest.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Every test starts with a pack under the slug mi-pack and version 0.1.0.
class Publishing : public StudioTest {
 protected:
  void SetUp() override {
    StudioTest::SetUp();
    ok("NewProject", R"(["mi-pack", "Mi Pack"])");
  }
  // Writes the manifest straight to disk, without the studio's SaveProject.
  void setPackVersion(std::string_view version) {
    auto m = tpack::ParseManifest(slurp(project("mi-pack") + "/manifest.json")).value();
    m.PackVersion = version;
    spit(project("mi-pack") + "/manifest.json", tpack::EncodeManifest(m).value());
  }
  // The feed BuildUpdaterJSON writes to exports/version.json.
  tpack::VersionManifest feed() {
    return tpack::json::Unmarshal<tpack::VersionManifest>(slurp(project("mi-pack") + "/exports/version.json")).value();
  }
};

TEST_F(Publishing, ExportSuggestsSlugAndVersionAndAddsTheExtension) {
  // The path the dialog answers, and the path the archive must end up at.
  struct Case {
    std::string chosen, written;
  };
  // .tpack is appended unless the name already ends in it, in any case. pack.zip becomes
  // pack.zip.tpack.
  const Case cases[] = {
      {data / "pack", data / "pack.tpack"},
      {data / "pack.TPACK", data / "pack.TPACK"},
      {data / "pack.zip", data / "pack.zip.tpack"},
  };
  for (const auto& c : cases) {
    shell.answerDialog(c.chosen);
    // The answer is the written path as a JSON string.
    EXPECT_EQ(ok("ExportTPack", R"(["Mi Pack"])"), "\"" + c.written + "\"");
    EXPECT_EQ(tpack::ReadManifestFromZip(c.written)->ID, "mi-pack");
  }
  // The dialog suggests slug-version.tpack, here mi-pack-0.1.0.tpack.
  EXPECT_EQ(shell.saveDialogs().at(0),
            (shell::SaveDialogOptions{"Exportar .tpack", "mi-pack-0.1.0.tpack", {{"Tavro Pack (.tpack)", "*.tpack"}}}));

  // With an empty version the suggestion keeps its dash: mi-pack-.tpack.
  setPackVersion("");
  shell.answerDialog(std::string());
  // An empty answer is a cancel: the call succeeds and answers "".
  EXPECT_EQ(ok("ExportTPack", R"(["mi-pack"])"), R"("")");
  EXPECT_EQ(shell.saveDialogs().back().suggestedName, "mi-pack-.tpack");
}

TEST_F(Publishing, ExportReportsItsProgressAndCancelOperationStopsIt) {
  // A fixed seed gives the same 3 MiB of random bytes on each run, making large.bin big enough to
  // produce progress reports.
  std::mt19937 random(3);
  std::string large(3u << 20, '\0');
  for (auto& c : large) c = static_cast<char>(random());
  spit(project("mi-pack") + "/large.bin", large);

  shell.answerDialog(data / "whole.tpack");
  ok("ExportTPack", R"(["mi-pack"])");
  const auto reports = progressEvents("export", "mi-pack");
  ASSERT_FALSE(reports.empty());
  // The (done, total) pairs never go backwards.
  EXPECT_TRUE(std::ranges::is_sorted(reports));
  EXPECT_EQ(reports.back().first, reports.back().second);
  // The final total is more than large.bin's size, so the pack's other files are counted too.
  EXPECT_GT(reports.back().second, large.size());

  cancelAtFirstProgress();
  shell.answerDialog(data / "cancelled.tpack");
  EXPECT_ERROR_TEXT(call("ExportTPack", R"(["mi-pack"])"), "cancelado");
  // The cancelled export leaves no file, partial or temporary, in data.
  EXPECT_FALSE(fs::exists(data / "cancelled.tpack"));
  EXPECT_EQ(namesIn(data.path()), (std::vector<std::string>{"whole.tpack", "workspace"}));

  // A cancel stops what runs, not what comes after.
  shell.onEmit(nullptr);
  // CancelOperation with nothing running succeeds with no value.
  EXPECT_EQ(call("CancelOperation").value(), std::nullopt);
  shell.answerDialog(data / "again.tpack");
  ok("ExportTPack", R"(["mi-pack"])");
  // Matches the first export byte for byte, so the earlier cancel left nothing behind that affects
  // a later run.
  EXPECT_TRUE(slurp(data / "again.tpack") == slurp(data / "whole.tpack"));
}

TEST_F(Publishing, ExportOfAnUnknownPackFailsBeforeAnyDialog) {
  // The manifest is read before any dialog opens, so an unknown pack shows no dialog.
  EXPECT_ERROR_TEXT(call("ExportTPack", R"(["ghost"])"),
                    "open " + project("ghost") + "/manifest.json: No such file or directory");
  EXPECT_TRUE(shell.saveDialogs().empty());
  // A failing dialog becomes the call's error.
  shell.answerDialog(tpack::Fail("sin pantalla"));
  EXPECT_ERROR_TEXT(call("ExportTPack", R"(["mi-pack"])"), "sin pantalla");
}

TEST_F(Publishing, FeedCarriesTheDigestOfTheExportInExports) {
  // Before any export there is no digest, and the sha256 key is left out of the file altogether.
  ok("BuildUpdaterJSON", R"(["mi-pack", ""])");
  EXPECT_EQ(feed().SHA256, "");
  EXPECT_EQ(feed().URL,
            "https://" + std::string(tpack::PublisherHost()) + "/dl/tavro/modpacks/mi-pack/0.1.0/mi-pack-0.1.0.tpack");
  EXPECT_EQ(slurp(project("mi-pack") + "/exports/version.json").find("sha256"), std::string::npos);

  // Exporting to the name the feed expects inside exports lets BuildUpdaterJSON find the archive
  // and hash it.
  const auto archive = project("mi-pack") + "/exports/mi-pack-0.1.0.tpack";
  shell.answerDialog(archive);
  ok("ExportTPack", R"(["mi-pack"])");
  // The id argument is slugged, while the URL argument is used exactly as given, spaces included.
  EXPECT_EQ(ok("BuildUpdaterJSON", R"(["Mi Pack", " https://cdn/x.tpack "])"),
            "\"" + project("mi-pack") + "/exports/version.json\"");
  EXPECT_EQ(feed().SHA256, tpack::FileSHA256(archive).value());
  EXPECT_EQ(feed().URL, " https://cdn/x.tpack ");

  setPackVersion("0.2.0");  // no archive of the new name yet
  ok("BuildUpdaterJSON", R"(["mi-pack", ""])");
  EXPECT_EQ(feed().SHA256, "");
  EXPECT_EQ(feed().Version, "0.2.0");

  setPackVersion("../../../x");  // names no file of the exports folder
  ok("BuildUpdaterJSON", R"(["mi-pack", "u"])");
  EXPECT_EQ(feed().SHA256, "");
}

TEST_F(Publishing, IconIsCopiedAsItCameAndNamedInTheManifest) {
  constexpr char kBytes[] = "\xff\xd8\xff\xe0 not really a picture \0 with a NUL";
  // sizeof minus one drops only the literal's trailing NUL and keeps the embedded one, so
  // comparing all the bytes shows the copy is exact.
  const std::string jpeg(kBytes, sizeof kBytes - 1);
  spit(data / "foto.jpg", jpeg);
  app.clock = fixedClock(90);
  shell.answerDialog(data / "foto.jpg");
  // Whatever its format, the picture is stored as icon.png, and the answer is that path.
  EXPECT_EQ(ok("SetIconFromDialog", R"(["Mi Pack"])"), "\"" + project("mi-pack") + "/icon.png\"");
  EXPECT_EQ(slurp(project("mi-pack") + "/icon.png"), jpeg);
  const auto manifest = tpack::ParseManifest(slurp(project("mi-pack") + "/manifest.json")).value();
  EXPECT_EQ(manifest.Icon, "icon.png");
  // Setting the icon also stamps UpdatedAt from the clock.
  EXPECT_EQ(manifest.UpdatedAt, "2026-12-14T05:52:12Z");
  EXPECT_EQ(shell.openDialogs().at(0),
            (shell::OpenDialogOptions{"Elegir icono / foto del pack", {{"Imágenes", "*.png;*.jpg;*.jpeg;*.webp"}}}));

  // A folder without a manifest gets the icon and no manifest.
  shell.answerDialog(data / "foto.jpg");
  ok("SetIconFromDialog", R"(["fresh"])");
  EXPECT_TRUE(fs::exists(project("fresh") + "/icon.png"));
  EXPECT_FALSE(fs::exists(project("fresh") + "/manifest.json"));
}

TEST_F(Publishing, IconChosenFromItselfOrAFolderStaysWhole) {
  const auto icon = project("mi-pack") + "/icon.png";
  const std::string picture = "\x89PNG the pack's own icon";
  spit(icon, picture);
  // Choosing the pack's own icon succeeds and leaves it untruncated.
  shell.answerDialog(icon);
  EXPECT_EQ(ok("SetIconFromDialog", R"(["mi-pack"])"), "\"" + icon + "\"");
  EXPECT_EQ(slurp(icon), picture);

  fs::create_directories(data / "pictures");
  shell.answerDialog(data / "pictures");
  // A folder is refused, and the old icon stays as it was.
  EXPECT_ERROR_TEXT(call("SetIconFromDialog", R"(["mi-pack"])"), (data / "pictures") + " no es un archivo normal");
  EXPECT_EQ(slurp(icon), picture);
  EXPECT_EQ(namesIn(project("mi-pack")), (std::vector<std::string>{"icon.png", "manifest.json"}));
}

// A fifo without a writer would hold the call, and the studio's shutdown after
// it, in an open that waits; /dev/zero never ends; a picture over the bound
// would fill the disk as surely. None changes the icon.
TEST_F(Publishing, IconIsARegularFileOfAtMost8MiB) {
  const auto icon = project("mi-pack") + "/icon.png";
  spit(icon, "old icon");
  const auto large = data / "large.png";
  spit(large, "\x89PNG");
  // One byte over kMaxIconBytes.
  fs::resize_file(large, studio::kMaxIconBytes + 1);
  ASSERT_EQ(::mkfifo((data / "fifo.png").c_str(), 0644), 0);
  struct Case {
    std::string chosen, error;
  };
  const Case cases[] = {
      {large, large + " pasa de 8 MiB"},
      {"/dev/zero", "/dev/zero no es un archivo normal"},
      {data / "fifo.png", (data / "fifo.png") + " no es un archivo normal"},
  };
  for (const auto& c : cases) {
    shell.answerDialog(c.chosen);
    EXPECT_ERROR_TEXT(call("SetIconFromDialog", R"(["mi-pack"])"), c.error);
    EXPECT_TRUE(slurp(icon) == "old icon") << c.chosen;  // not printed: it may be megabytes
  }
  EXPECT_EQ(namesIn(project("mi-pack")), (std::vector<std::string>{"icon.png", "manifest.json"}));

  // At the bound, chosen through a link: the picture it leads to.
  fs::resize_file(large, studio::kMaxIconBytes);
  fs::create_symlink(large, data / "link.png");
  shell.answerDialog(data / "link.png");
  EXPECT_EQ(ok("SetIconFromDialog", R"(["mi-pack"])"), "\"" + icon + "\"");
  // Exactly kMaxIconBytes is accepted, and it is the link's target that gets copied.
  EXPECT_EQ(fs::file_size(icon), studio::kMaxIconBytes);
  EXPECT_EQ(slurp(icon).substr(0, 4), "\x89PNG");
}

TEST_F(Publishing, AFullDiskLeavesTheManifestAndTheIconWhole) {
  const auto dir = project("mi-pack");
  const auto manifestText = slurp(dir + "/manifest.json");
  auto larger = tpack::ParseManifest(manifestText).value();
  // A long display name makes the manifest too big for the space left on the filled disk.
  larger.DisplayName = std::string(20000, 'x');
  spit(data / "big.png", std::string(20000, 'p'));

  // run.said holds the lambda's text; data/after is where the test reads the disk's files
  // afterwards.
  const auto run = onSmallDisk(dir, 64 * 1024, data / "after", [&] {
    spit(dir + "/manifest.json", manifestText);
    spit(dir + "/icon.png", "old icon");
    fillDisk(dir);
    const auto saved = app.SaveProject(larger);
    shell.answerDialog(data / "big.png");
    const auto icon = app.SetIconFromDialog("mi-pack");
    // Both calls run in turn, and each reports its own error text.
    return (saved ? "saved" : saved.error().text()) + "\n" + (icon ? "icon set" : icon.error().text());
  });
  // Skips where a small disk cannot be had.
  SKIP_WITHOUT_SMALL_DISK(run);
  EXPECT_EQ(run.said, "write " + dir + "/manifest.json: No space left on device\n" + "write " + dir +
                          "/icon.png: No space left on device");
  // Both writes failed, yet both old files are whole, and nothing but the filler sits beside them.
  EXPECT_EQ(slurp(data / "after/manifest.json"), manifestText);
  EXPECT_EQ(slurp(data / "after/icon.png"), "old icon");
  EXPECT_EQ(namesIn(data / "after"), (std::vector<std::string>{"filler", "icon.png", "manifest.json"}));
}

TEST_F(Publishing, IconRefusesAnEmptySlugAndHonoursACancel) {
  // The slug is checked before any dialog opens.
  EXPECT_ERROR_TEXT(call("SetIconFromDialog", R"(["¿?"])"), "id vacío");
  EXPECT_TRUE(shell.openDialogs().empty());
  shell.answerDialog(std::string());
  // A cancelled dialog succeeds with "" and changes nothing.
  EXPECT_EQ(ok("SetIconFromDialog", R"(["mi-pack"])"), R"("")");
  shell.answerDialog(data / "missing.png");
  EXPECT_ERROR_TEXT(call("SetIconFromDialog", R"(["mi-pack"])"),
                    "open " + (data / "missing.png") + ": No such file or directory");
  // Nothing lands at the workspace root.
  EXPECT_FALSE(fs::exists(workspace() + "/icon.png"));
}

TEST_F(Publishing, DefaultUpdaterURLSlugsTheId) {
  const auto host = std::string(tpack::PublisherHost());
  EXPECT_EQ(ok("DefaultUpdaterURL", R"(["Mi Pack"])"),
            "\"https://" + host + "/dl/tavro/modpacks/mi-pack/version.json\"");
  // An id that slugs to nothing leaves an empty path segment instead of failing.
  EXPECT_EQ(ok("DefaultUpdaterURL", R"(["!!"])"), "\"https://" + host + "/dl/tavro/modpacks//version.json\"");
}

// The core without a shell, as the agent calls it: an export without a path
// lands where the feed looks, its progress arrives as typed reports, the
// import of that archive brings the pack back, and a stopped token stops
// both before anything is written.
TEST(WorkspaceCore, ExportsImportsAndPublishesOnPlainPathsWithTypedProgress) {
  TempDir data;
  // The core runs on a plain workspace path with a fixed clock, and no shell is involved.
  const studio::Workspace workspace(data / "workspace", fixedClock());
  ASSERT_TRUE(workspace.create("Mi Pack", "Mi Pack"));
  spit(data / "workspace/mi-pack/notes.txt", std::string(200000, 'n'));

  // What each report says, kept as text: its views are valid only during the call.
  struct Report {
    std::string operation, packID;
    std::uint64_t done, total;
  };
  std::vector<Report> reports;
  studio::OperationOptions options;
  options.progress = [&](const studio::PackProgress& p) {
    reports.push_back({std::string(p.operation), std::string(p.packID), p.done, p.total});
  };
  // An empty destination exports to exports/slug-version.tpack, which is where writeFeed looks for
  // the archive.
  const auto archive = workspace.exportTo("Mi Pack", "", options);
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(*archive, data / "workspace/mi-pack/exports/mi-pack-0.1.0.tpack");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().operation, "export");
  EXPECT_EQ(reports.back().packID, "mi-pack");
  EXPECT_EQ(reports.back().done, reports.back().total);

  const auto feed = workspace.writeFeed("mi-pack", "");
  ASSERT_TRUE(feed);
  EXPECT_EQ(tpack::json::Unmarshal<tpack::VersionManifest>(slurp(*feed))->SHA256, *tpack::FileSHA256(*archive));

  // A destination with no extension gets .tpack added.
  EXPECT_EQ(workspace.exportTo("mi-pack", data / "copia", {}).value(), data / "copia.tpack");

  std::stop_source stopped;
  stopped.request_stop();
  // A token stopped before the call makes both export and import fail with operation_canceled.
  const studio::OperationOptions stop{.stop = stopped.get_token(), .progress = {}};
  EXPECT_EQ(workspace.exportTo("mi-pack", data / "parado.tpack", stop).error().code(), std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(data / "parado.tpack"));
  // The pack is removed first, so a cancelled import can be seen to create nothing.
  fs::remove_all(data / "workspace/mi-pack");
  EXPECT_EQ(workspace.importFrom(*archive, stop).error().code(), std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(data / "workspace/mi-pack"));

  reports.clear();
  const auto imported = workspace.importFrom(data / "copia.tpack", options);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->packs.at(0).ID, "mi-pack");
  EXPECT_EQ(slurp(data / "workspace/mi-pack/notes.txt").size(), 200000u);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().operation, "import");
}

}  // namespace
