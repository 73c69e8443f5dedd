// The archive library on its own terms: what WriteZip does to the project and
// how its errors read. Interoperability with other ZIP tools is checked from
// the command line in archive_cli_test.py.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stop_token>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "deflate_support.h"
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
  const auto project = makeProject(dir, R"({"format": "old", "format_version": 7, "id": "demo",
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

// Data Deflate cannot shrink beside data it can, files around the 1 MiB chunk
// the export cuts them into, one that changes kind halfway.
TEST(WriteZip, MixedDataComesBackWholeAndTheSameForAnyNumberOfWorkers) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  constexpr std::size_t kChunk = 1 << 20;
  const std::map<std::string, std::string> mixed = {
      {"mods/random.jar", randomBytes(3 * kChunk + 100, 1)},
      {"mods/under.jar", randomBytes(kChunk - 1, 2)},
      {"mods/over.jar", randomBytes(kChunk + 1, 3)},
      {"logs/latest.log", configText(2 * kChunk + 5, 4)},
      {"logs/half.log", configText(kChunk + 300, 5) + randomBytes(kChunk, 6)},
      {"overrides/empty.cfg", ""},
  };
  for (const auto& [name, content] : mixed) {
    fs::create_directories(fs::path(project + "/" + name).parent_path());
    spit(project + "/" + name, content);
  }
  std::string first;
  for (const unsigned workers : {1u, 2u, 5u}) {
    tpack::ArchiveOptions options;
    options.workers = workers;
    ASSERT_TRUE(tpack::WriteZip(project, dir / "mixed.tpack", fixedClock(), options).has_value());
    if (first.empty()) {
      first = slurp(dir / "mixed.tpack");
    } else {
      EXPECT_TRUE(slurp(dir / "mixed.tpack") == first) << workers << " workers";
    }
  }
  auto files = contentsOf(dir, dir / "mixed.tpack");
  for (const auto& [name, content] : mixed) EXPECT_TRUE(files[name] == content) << name;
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

TEST(WriteZip, AFailedExportLeavesTheEarlierArchiveInPlace) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  // A regular file whose reading fails, after icon.png and manifest.json have
  // gone in: the process's own memory, unmapped at offset 0.
  fs::create_symlink("/proc/self/mem", project + "/mem");
  fs::create_directories(dir / "out");
  spit(dir / "out/demo.tpack", "the earlier export");

  EXPECT_ERROR_TEXT(tpack::WriteZip(project, dir / "out/demo.tpack"), "read " + project + "/mem: Input/output error");
  EXPECT_EQ(slurp(dir / "out/demo.tpack"), "the earlier export");
  EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"demo.tpack"});

  EXPECT_FALSE(tpack::WriteZip(project, dir / "out/fresh.tpack").has_value());
  EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"demo.tpack"});
}

TEST(WriteZip, ArchivesRegularFilesAndLinksToThemOnly) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  fs::create_symlink("icon.png", project + "/icon-link.png");
  fs::create_symlink("overrides", project + "/folder-link");
  fs::create_symlink("nowhere", project + "/dangling");
  const auto socketPath = project + "/agent.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  // Left behind by a save that never finished; a lookalike of someone else's is
  // an ordinary file.
  spit(project + "/.manifest.json.tpack-tmp-k3x9q2mz", "{half a manif");
  spit(project + "/.notes.tpack-tmp-draft", "mine");

  const auto written = tpack::WriteZip(project, dir / "out.tpack");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  const auto files = contentsOf(dir, dir / "out.tpack");
  EXPECT_EQ(files.at("icon-link.png"), "\x89PNG");
  EXPECT_EQ(files.at(".notes.tpack-tmp-draft"), "mine");
  for (const auto* skipped : {"folder-link", "dangling", "agent.sock", ".manifest.json.tpack-tmp-k3x9q2mz"}) {
    EXPECT_FALSE(files.contains(skipped)) << skipped;
  }
  EXPECT_EQ(files.size(), 6u);
}

// The agent saving the manifest over and over while the pack is exported: no
// export fails over the save's files, and each carries a whole manifest.
TEST(WriteZip, ExportsWhileTheManifestIsSaved) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  auto agentCopy = tpack::NewManifest("demo", "Demo", fixedClock());
  std::atomic<bool> exporting{true};
  std::thread agent([&] {
    while (exporting) (void)tpack::SaveManifest(project + "/manifest.json", agentCopy, fixedClock());
  });
  std::vector<std::string> failures;
  for (int round = 0; round < 40; ++round) {
    const auto archive = dir / ("out-" + std::to_string(round) + ".tpack");
    if (auto written = tpack::WriteZip(project, archive); !written) {
      failures.push_back(written.error().text());
    } else if (auto read = tpack::ReadManifestFromZip(archive); !read || read->ID != "demo") {
      failures.push_back("round " + std::to_string(round) + ": " + (read ? "id " + read->ID : read.error().text()));
    }
  }
  exporting = false;
  agent.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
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

// An archive written by Python's zipfile, whose entries are given as a Python
// list of (name, content, compression) tuples.
std::string zipByPython(const std::string& path, const std::string& entries) {
  const std::string script =
      "import sys, warnings, zipfile\n"
      "warnings.simplefilter('ignore')\n"  // duplicate names are meant
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, data, method in " +
      entries + ": z.writestr(zipfile.ZipInfo(name), data, method)\n";
  spit(path + ".py", script);
  EXPECT_EQ(std::system(("python3 '" + path + ".py' '" + path + "'").c_str()), 0);
  return path;
}

TEST(ZipArchive, ReadsTheFirstEntryOfExactlyThatNameUnderItsBound) {
  TempDir dir;
  const std::string toml(3000, 'x');
  const auto jar = zipByPython(dir / "mod.jar", "[('META-INF/mods.toml', '" + toml +
                                                    "', zipfile.ZIP_DEFLATED),"
                                                    " ('META-INF\\\\MANIFEST.MF', 'v', zipfile.ZIP_STORED),"
                                                    " ('Fabric.mod.json', '{}', zipfile.ZIP_STORED),"
                                                    " ('dup', 'one', zipfile.ZIP_STORED),"
                                                    " ('dup', 'two', zipfile.ZIP_DEFLATED)]");
  auto zip = tpack::ZipArchive::Open(jar);
  ASSERT_TRUE(zip) << zip.error().text();
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"META-INF/mods.toml", toml},
      {"dup", "one"},
      {"META-INF/MANIFEST.MF", std::nullopt},  // stored with a backslash
      {"fabric.mod.json", std::nullopt},  // case counts
      {"missing", std::nullopt},
  };
  for (const auto& [name, content] : cases) {
    auto read = zip->readEntry(name, toml.size());
    ASSERT_TRUE(read) << name << ": " << read.error().text();
    EXPECT_EQ(*read, content) << name;
  }

  const auto over = zip->readEntry("META-INF/mods.toml", toml.size() - 1);
  EXPECT_ERROR_TEXT(over, "zip: META-INF/mods.toml: 3000 bytes, over the limit of 2999");
  EXPECT_EQ(over.error().code(), std::errc::file_too_large);
}

// Through the caller's descriptor, whose offset stays; damage is the reader's
// error, as for extraction.
TEST(ZipArchive, ReadsThroughAnOpenDescriptorAndReportsDamage) {
  TempDir dir;
  const auto jar = zipByPython(dir / "mod.jar", "[('fabric.mod.json', '{\"id\": \"MARKER\"}', zipfile.ZIP_STORED)]");
  auto fd = tpack::OpenRegularFile(jar);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd->get(), 7, SEEK_SET), 7);
  auto zip = tpack::ZipArchive::Open(fd->get(), jar);
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(zip->readEntry("fabric.mod.json", 1024), R"({"id": "MARKER"})");
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 7);

  auto bytes = slurp(jar);
  bytes.replace(bytes.find("MARKER"), 6, "MARKEX");
  spit(jar, bytes);
  EXPECT_ERROR_TEXT(tpack::ZipArchive::Open(jar)->readEntry("fabric.mod.json", 1024), "zip: checksum error");
  spit(dir / "plain.txt", "not a zip at all");
  EXPECT_ERROR_TEXT(tpack::ZipArchive::Open(dir / "plain.txt"), "zip: not a valid zip file: " + (dir / "plain.txt"));
}

// Extraction makes the destination through MakeDirs, whatever path it is given.
// The project above with `megabytes` of incompressible data beside it, so that
// the archive takes several chunks; returns the bytes of all its files.
std::uint64_t addLargeFile(const std::string& project, std::size_t megabytes) {
  std::mt19937 random(7);
  std::string data(megabytes << 20, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  spit(project + "/overrides/large.bin", data);
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(project)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Checks a run's reports: at least one, every total the same, done never
// decreasing and ending at the total.
struct Report {
  std::uint64_t done = 0, total = 0;
  std::string file;
};

void expectRisingToTotal(const std::vector<Report>& reports, std::uint64_t total) {
  ASSERT_FALSE(reports.empty());
  std::uint64_t last = 0;
  for (const auto& report : reports) {
    EXPECT_EQ(report.total, total);
    EXPECT_GE(report.done, last);
    last = report.done;
  }
  EXPECT_EQ(reports.back().done, total);
}

TEST(ArchiveProgress, ExportAndExtractReportRisingBytesUpToTheirTotal) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  // One clock for every export, so the rewritten manifests match to the byte.
  ASSERT_TRUE(
      tpack::WriteZip(project, dir / "quiet.tpack", fixedClock()).has_value());  // the manifest takes its final size
  const auto total = addLargeFile(project, 3);
  ASSERT_TRUE(tpack::WriteZip(project, dir / "quiet.tpack", fixedClock()).has_value());

  std::vector<Report> reports;
  tpack::ArchiveOptions options;
  options.progress = [&](const tpack::ArchiveProgress& p) {
    reports.push_back({p.done, p.total, std::string(p.file)});
  };
  ASSERT_TRUE(tpack::WriteZip(project, dir / "watched.tpack", fixedClock(), options).has_value());
  expectRisingToTotal(reports, total);
  EXPECT_EQ(reports.back().file, "overrides/large.bin");  // the last entry, depth-first in byte order
  // Watching changes nothing in what is written.
  EXPECT_TRUE(slurp(dir / "watched.tpack") == slurp(dir / "quiet.tpack"));

  reports.clear();
  ASSERT_TRUE(tpack::ExtractZip(dir / "watched.tpack", dir / "out", options).has_value());
  expectRisingToTotal(reports, total);
  EXPECT_TRUE(slurp(dir / "out/overrides/large.bin") == slurp(project + "/overrides/large.bin"));
}

TEST(ArchiveProgress, AStopEndsTheWorkWithCanceladoAndCleansUp) {
  TempDir dir;
  const auto project = makeProject(dir, R"({"id": "demo"})");
  addLargeFile(project, 3);
  ASSERT_TRUE(tpack::WriteZip(project, dir / "full.tpack").has_value());
  fs::create_directories(dir / "out");
  spit(dir / "out/demo.tpack", "the earlier export");

  const auto exportTo = [&](const tpack::ArchiveOptions& options) {
    return tpack::WriteZip(project, dir / "out/demo.tpack", tpack::SystemClock(), options);
  };
  const auto extract = [&](const tpack::ArchiveOptions& options) {
    return tpack::ExtractZip(dir / "full.tpack", dir / "extracted", options);
  };
  using Run = std::function<tpack::Status(const tpack::ArchiveOptions&)>;
  for (const Run& run : {Run(exportTo), Run(extract)}) {
    for (const bool beforeStart : {true, false}) {
      std::stop_source source;
      if (beforeStart) source.request_stop();
      tpack::ArchiveOptions options;
      options.stop = source.get_token();
      int reports = 0;
      // Stopped at the first report, as a cancel button pressed mid-way.
      options.progress = [&](const tpack::ArchiveProgress&) {
        ++reports;
        source.request_stop();
      };
      const auto status = run(options);
      EXPECT_ERROR_TEXT(status, "cancelado");
      if (!status) {
        EXPECT_EQ(status.error().code(), std::errc::operation_canceled);
      }
      EXPECT_LE(reports, 1);
      EXPECT_EQ(slurp(dir / "out/demo.tpack"), "the earlier export");
      EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"demo.tpack"});
    }
  }
  // The extraction stopped before the large file was complete.
  EXPECT_FALSE(fs::exists(dir / "extracted/overrides/large.bin") &&
               fs::file_size(dir / "extracted/overrides/large.bin") == 3u << 20);
}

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
