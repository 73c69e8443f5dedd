// The workspace followed on disk: what authors, sync tools and the studio's own
// writers do to real folders, and the reports that reach the page.
#include "studio/workspace_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "studio/app.h"
#include "studio_fixture.h"

namespace studio {
// Failures show the report as the page would read it.
void PrintTo(const WorkspaceChange& change, std::ostream* out) {
  *out << "{all: " << change.all << ", packs:";
  for (const auto& name : change.packs) *out << " " << name;
  *out << "}";
}
}  // namespace studio

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using studio::WorkspaceChange;
using studio::WorkspaceWatcher;
using studio::WorkspaceWatchOptions;

// Quick enough for a test, slow enough that a few file operations in a row
// land in one burst on a busy machine.
constexpr WorkspaceWatchOptions kQuick{.settle = 150ms, .longestWait = 2000ms, .rescanEvery = 50ms};
constexpr auto kPatience = 10s;

// The reports of one watcher, as they come on its thread.
class Reports {
 public:
  std::function<void(const WorkspaceChange&)> sink() {
    return [this](const WorkspaceChange& change) {
      const std::lock_guard lock(mu_);
      reports_.push_back(change);
      arrived_.notify_all();
    };
  }

  // The next report, or nothing within `wait`.
  std::optional<WorkspaceChange> next(std::chrono::milliseconds wait = kPatience) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, wait, [&] { return taken_ < reports_.size(); })) return std::nullopt;
    return reports_[taken_++];
  }

  // The packs of every report until one names `last`, together: a burst the
  // machine happened to split in two still compares as one.
  WorkspaceChange until(const std::string& last) {
    WorkspaceChange merged;
    std::set<std::string> names;
    while (!names.contains(last)) {
      auto report = next();
      if (!report) {
        ADD_FAILURE() << "no report naming " << last;
        break;
      }
      merged.all = merged.all || report->all;
      names.insert(report->packs.begin(), report->packs.end());
    }
    merged.packs.assign(names.begin(), names.end());
    return merged;
  }

  std::size_t count() {
    const std::lock_guard lock(mu_);
    return reports_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<WorkspaceChange> reports_;
  std::size_t taken_ = 0;
};

// How every writer of the studio saves: a temporary file beside, renamed over.
void saveByRename(const std::string& packDir, std::string_view manifest) {
  const auto temporary = packDir + "/.manifest.json.tpack-tmp-test";
  spit(temporary, manifest);
  ASSERT_EQ(::rename(temporary.c_str(), (packDir + "/manifest.json").c_str()), 0) << packDir;
}

void makePack(const std::string& packDir, std::string_view id) {
  fs::create_directories(packDir);
  spit(packDir + "/manifest.json", R"({"id": ")" + std::string(id) + "\"}");
}

// Waits for the watcher's view to settle at `wanted`.
bool coverageBecomes(const WorkspaceWatcher& watcher, std::size_t watched, std::size_t rescanned) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    const auto now = watcher.coverage();
    if (now.packsWatched == watched && now.packsRescanned == rescanned) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class WorkspaceWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    makePack(pack("alpha"), "alpha");
    makePack(pack("marker"), "marker");
  }
  std::string pack(std::string_view name) const { return workspace + "/" + std::string(name); }

  TempDir data;
  const std::string workspace = data / "workspace";
  Reports reports;
};

// Each step acts on disk, then rewrites the marker pack's manifest, so that a
// step whose own work must go unreported still ends in a report to compare.
TEST_F(WorkspaceWatch, ReportsPackFoldersAndManifestsOnly) {
  WorkspaceWatcher watcher(workspace, reports.sink(), kQuick);
  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> reported;  // besides the marker
  };
  const std::vector<Step> steps = {
      {"a pack folder appears", [&] { makePack(pack("beta"), "beta"); }, {"beta"}},
      {"its manifest renamed into place", [&] { saveByRename(pack("beta"), R"({"id": "beta", "n": 1})"); }, {"beta"}},
      {"its manifest written in place", [&] { spit(pack("beta") + "/manifest.json", "{}"); }, {"beta"}},
      {"an empty folder appears", [&] { fs::create_directory(pack("empty")); }, {"empty"}},
      {"its manifest comes later", [&] { spit(pack("empty") + "/manifest.json", "{}"); }, {"empty"}},
      {"a pack folder renamed", [&] { fs::rename(pack("beta"), pack("gamma")); }, {"beta", "gamma"}},
      {"the renamed one followed by its new name", [&] { saveByRename(pack("gamma"), "{}"); }, {"gamma"}},
      {"a manifest removed", [&] { fs::remove(pack("gamma") + "/manifest.json"); }, {"gamma"}},
      {"a pack folder removed", [&] { fs::remove_all(pack("gamma")); }, {"gamma"}},
      {"an import's folder filled, then swapped with the pack it replaces",
       [&] {
         makePack(pack("_import_1"), "alpha");
         fs::create_directories(pack("_import_1") + "/mods");
         spit(pack("_import_1") + "/mods/a.jar", "jar");
         ASSERT_EQ(::renameat2(AT_FDCWD, pack("_import_1").c_str(), AT_FDCWD, pack("alpha").c_str(), RENAME_EXCHANGE),
                   0);
       },
       {"alpha"}},
      {"the old pack, now the import's folder, edited and set aside for removal",
       [&] {
         saveByRename(pack("_import_1"), "{}");
         fs::rename(pack("_import_1"), pack(".removing_import_1"));
         saveByRename(pack(".removing_import_1"), "{}");
         fs::remove_all(pack(".removing_import_1"));
       },
       {}},
      {"the swapped-in pack followed", [&] { saveByRename(pack("alpha"), R"({"id": "alpha", "n": 2})"); }, {"alpha"}},
      {"work inside a pack and at the top",
       [&] {
         fs::create_directories(pack("alpha") + "/exports");
         spit(pack("alpha") + "/exports/alpha-1.tpack", "zip");
         spit(pack("alpha") + "/.manifest.json.tpack-tmp-left", "{}");
         spit(pack("alpha") + "/icon.png", "png");
         spit(workspace + "/.alpha.tpack-tmp-9", "zip");
         spit(workspace + "/notes.txt", "x");
         fs::create_directory_symlink(pack("alpha"), pack("link"));
         fs::remove(pack("link"));
       },
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    saveByRename(pack("marker"), "{}");
    auto wanted = step.reported;
    wanted.push_back("marker");
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(reports.until("marker"), (WorkspaceChange{false, wanted}));
  }
}

TEST_F(WorkspaceWatch, OneReportForABurstAndOneNowAndThenForAWriterThatNeverStops) {
  WorkspaceWatcher watcher(workspace, reports.sink(), {.settle = 300ms, .longestWait = 1000ms});
  for (int round = 0; round < 20; ++round) {
    for (const auto* name : {"alpha", "marker", "delta"}) {
      if (!fs::exists(pack(name))) fs::create_directory(pack(name));
      saveByRename(pack(name), R"({"round": )" + std::to_string(round) + "}");
    }
  }
  EXPECT_EQ(reports.next(), (WorkspaceChange{false, {"alpha", "delta", "marker"}}));
  EXPECT_EQ(reports.next(600ms), std::nullopt);

  // A save every 50 ms for 2.6 seconds never leaves the workspace quiet for
  // 300 ms, yet shows about every second.
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 2600ms) {
    saveByRename(pack("alpha"), "{}");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(reports.count(), 3u);
}

TEST_F(WorkspaceWatch, PacksPastItsWatchesAreRescanned) {
  makePack(pack("beta"), "beta");
  auto options = kQuick;
  options.maxPackWatches = 1;
  WorkspaceWatcher watcher(workspace, reports.sink(), options);
  EXPECT_TRUE(watcher.coverage().topWatched);
  ASSERT_TRUE(coverageBecomes(watcher, 1, 2));

  // Whichever pack has the watch, a save in each shows, and so does a folder
  // that comes while every watch is taken.
  for (const auto* name : {"alpha", "beta", "marker"}) {
    saveByRename(pack(name), R"({"saved": true})");
    EXPECT_EQ(reports.until(name), (WorkspaceChange{false, {name}}));
  }
  makePack(pack("delta"), "delta");
  EXPECT_EQ(reports.until("delta"), (WorkspaceChange{false, {"delta"}}));
  ASSERT_TRUE(coverageBecomes(watcher, 1, 3));

  // A rescanned pack removed shows; a watch given back is taken up again.
  for (const auto* name : {"alpha", "beta", "delta"}) fs::remove_all(pack(name));
  EXPECT_EQ(reports.until("delta"), (WorkspaceChange{false, {"alpha", "beta", "delta"}}));
  EXPECT_TRUE(coverageBecomes(watcher, 1, 0));
}

TEST_F(WorkspaceWatch, AWorkspaceFolderThatComesGoesAndComesBack) {
  fs::remove_all(workspace);
  WorkspaceWatcher watcher(workspace, reports.sink(), kQuick);
  EXPECT_FALSE(watcher.coverage().topWatched);

  makePack(pack("alpha"), "alpha");
  EXPECT_EQ(reports.until("alpha"), (WorkspaceChange{true, {"alpha"}}));
  fs::remove_all(workspace);
  EXPECT_EQ(reports.until("alpha"), (WorkspaceChange{true, {"alpha"}}));
  makePack(pack("beta"), "beta");
  EXPECT_EQ(reports.until("beta"), (WorkspaceChange{true, {"beta"}}));
  EXPECT_TRUE(watcher.coverage().topWatched);
  // Watched again, not only rescanned: a save shows within the settle time.
  saveByRename(pack("beta"), "{}");
  EXPECT_EQ(reports.until("beta"), (WorkspaceChange{false, {"beta"}}));
}

TEST_F(WorkspaceWatch, StopDropsAPendingReportAndReturnsAtOnce) {
  WorkspaceWatcher watcher(workspace, reports.sink(), {.settle = 5000ms, .longestWait = 5000ms});
  saveByRename(pack("alpha"), "{}");
  std::this_thread::sleep_for(50ms);  // read by the watcher, its report far off
  const auto began = std::chrono::steady_clock::now();
  watcher.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);
  EXPECT_EQ(reports.count(), 0u);
  watcher.stop();  // a second stop, then the destructor's: nothing to do
}

// The App tells the page, as JSON, when the program turned following on.
TEST(WorkspaceWatchEvents, TheAppEmitsWorkspaceChanged) {
  TempDir data;
  ::setenv("TAVROSTUDIO_DIR", data.path().c_str(), 1);
  ScriptedShell shell;
  std::mutex mu;
  std::condition_variable seen;
  std::vector<ScriptedShell::Event> changes;
  shell.onEmit([&](const ScriptedShell::Event& event) {
    const std::lock_guard lock(mu);
    if (event.name == "workspace:changed") changes.push_back(event);
    seen.notify_all();
  });
  studio::App app;
  app.followWorkspace = true;
  app.startup(&shell);
  makePack(data / "workspace/say \"hi\"", "x");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(seen.wait_for(lock, kPatience, [&] { return !changes.empty(); }));
  }
  app.shutdown(&shell);
  ::unsetenv("TAVROSTUDIO_DIR");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().json, R"({"all":false,"packs":["say \"hi\""]})");
}

}  // namespace
