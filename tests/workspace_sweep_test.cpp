// What imports and writes killed at work leave in the workspace, swept when a
// studio starts: only what no live process holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "studio/app.h"
#include "studio/workspace_sweep.h"
#include "studio_fixture.h"
#include "tpack/pack_lock.h"
#include "tpack/unique_fd.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void backdate(const std::string& path) {
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(WorkspaceSweep, RemovesWhatNoLiveProcessHolds) {
  TempDir data;
  const auto workspace = data / "workspace";
  const auto pack = workspace + "/alpha";
  fs::create_directories(pack + "/exports");
  spit(pack + "/manifest.json", R"({"id": "alpha"})");

  // A killed import's folder, a live one's, and one made a moment ago.
  for (const auto* name : {"_import_1", "_import_2", "_import_3"}) {
    fs::create_directories(workspace + "/" + name + "/pack/mods");
    spit(workspace + "/" + name + "/pack/mods/a.jar", "jar");
  }
  backdate(workspace + "/_import_1");
  backdate(workspace + "/_import_2");
  auto liveImport = tpack::PackLock::Acquire(workspace + "/_import_2");
  ASSERT_TRUE(liveImport.has_value());
  // Killed writes' temporary files, at the workspace's top, a pack's and its exports'.
  const auto killedManifest = pack + "/.manifest.json.tpack-tmp-a1b2c3d4";
  const auto killedArchive = pack + "/exports/.alpha-1.0.0.tpack.tpack-tmp-e5f6g7h8";
  const auto killedTop = workspace + "/.x.tpack-tmp-00000000";
  const auto liveArchive = pack + "/exports/.alpha-1.0.1.tpack.tpack-tmp-zzzzzzzz";
  for (const auto& path : {killedManifest, killedArchive, killedTop, liveArchive}) {
    spit(path, "partial");
    backdate(path);
  }
  const tpack::UniqueFd liveWriter(::open(liveArchive.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(liveWriter.get(), LOCK_EX), 0);

  // The studio sweeps as it starts.
  ::setenv("TAVROSTUDIO_DIR", data.path().c_str(), 1);
  ScriptedShell shell;
  studio::App app;
  app.startup(&shell);
  app.shutdown(&shell);
  ::unsetenv("TAVROSTUDIO_DIR");

  EXPECT_EQ(namesIn(workspace), (std::vector<std::string>{"_import_2", "_import_3", "alpha"}));
  EXPECT_EQ(namesIn(pack), (std::vector<std::string>{"exports", "manifest.json"}));
  EXPECT_EQ(namesIn(pack + "/exports"), std::vector<std::string>{".alpha-1.0.1.tpack.tpack-tmp-zzzzzzzz"});

  // Once its owner is gone, the live import's folder goes too.
  liveImport->release();
  studio::sweepAbandonedWork(workspace);
  EXPECT_EQ(namesIn(workspace), (std::vector<std::string>{"_import_3", "alpha"}));
}

}  // namespace
