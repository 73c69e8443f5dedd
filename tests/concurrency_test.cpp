// Bound calls run on threads of their own, beside each other: many at once on
// the same packs must finish cleanly (this suite also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "studio_fixture.h"
#include "tpack/manifest.h"
#include "zip_fixture.h"

namespace {

using namespace testing_support;

using ConcurrentCalls = StudioTest;

TEST_F(ConcurrentCalls, SaveListAndLoadOnSeveralThreads) {
  for (const auto* id : {"a", "b", "c"}) ok("NewProject", std::string(R"([")") + id + R"(", "X"])");

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string id(1, static_cast<char>('a' + t % 3));
      for (int i = 0; i < 40; ++i) {
        const auto saved =
            call("SaveProject", R"([{"id": ")" + id + R"(", "display_name": "n)" + std::to_string(i) + R"("}])");
        if (!saved) ++failures;
        if (!call("ListProjects")) ++failures;
        // A load may meet a manifest mid-write and fail to decode it; it must not crash.
        (void)call("LoadProject", R"([")" + id + R"("])");
        (void)call("LastMCPAction");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ok("ListProjects").find(R"("id":"")"), std::string::npos);
}

// An import swaps its tree in while a writer keeps saving the same pack, or
// removing and saving it anew: whichever comes first, no import fails, and an
// import never leaves the folder without the pack (the writer who only saves
// never removes the archive's other file), nor a temporary folder behind.
TEST_F(ConcurrentCalls, ImportsRacingSavesOfTheSamePackLoseNothing) {
  namespace fs = std::filesystem;
  writeZip(data / "race.tpack", {{"manifest.json", R"({"id": "race"})"}, {"mods/keep.jar", "jar"}});
  for (const bool writerRemoves : {false, true}) {
    std::atomic<bool> importing = true;
    std::atomic<int> saves = 0;
    std::thread writer([&] {
      while (importing) {
        if (writerRemoves) {
          std::error_code ignored;  // the import may be exchanging the folder right now
          fs::remove_all(project("race"), ignored);
        }
        if (call("SaveProject", R"([{"id": "race", "display_name": "guardado"}])")) ++saves;
      }
    });
    int failed = 0, lost = 0;
    // The remover is there to move the folder under the import's feet; its
    // rounds need not be as many.
    for (int i = 0, rounds = writerRemoves ? 100 : 300; i < rounds; ++i) {
      shell.answerDialog(data / "race.tpack");
      if (!call("ImportTPack", R"(["replace"])")) ++failed;
      if (!writerRemoves && !fs::exists(project("race") + "/mods/keep.jar")) ++lost;
    }
    importing = false;
    writer.join();
    EXPECT_GT(saves, 0) << writerRemoves;
    EXPECT_EQ(failed, 0) << writerRemoves;
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(tpack::ParseManifest(slurp(project("race") + "/manifest.json")).has_value()) << writerRemoves;
    EXPECT_TRUE(importLeftovers().empty()) << writerRemoves;
  }
}

TEST_F(ConcurrentCalls, CancelOperationFromAnotherThreadStopsARunningExport) {
  ok("NewProject", R"(["mi-pack", "Mi Pack"])");
  std::mt19937 random(9);
  std::string large(8u << 20, '\0');
  for (auto& c : large) c = static_cast<char>(random());
  spit(project("mi-pack") + "/large.bin", large);

  std::promise<void> begun;
  shell.onEmit([&, once = false](const ScriptedShell::Event& event) mutable {
    if (event.name == "tpack:progress" && !once) {
      once = true;
      begun.set_value();
    }
  });
  shell.answerDialog(data / "stopped.tpack");
  auto exported = std::async(std::launch::async, [&] { return call("ExportTPack", R"(["mi-pack"])"); });
  begun.get_future().wait();
  EXPECT_TRUE(call("CancelOperation").has_value());
  EXPECT_ERROR_TEXT(exported.get(), "cancelado");
  EXPECT_FALSE(std::filesystem::exists(data / "stopped.tpack"));
}

}  // namespace
