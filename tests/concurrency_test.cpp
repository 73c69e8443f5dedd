// Bound calls run on threads of their own, beside each other: many at once on
// the same packs must finish cleanly (this suite also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "studio_fixture.h"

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
        const auto saved = call("SaveProject", R"([{"id": ")" + id + R"(", "display_name": "n)" + std::to_string(i) + R"("}])");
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

}  // namespace
