// A started App on a temporary data directory, reached through the binding
// table as the page reaches it.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <regex>

#include "bindings.h"
#include "scripted_shell.h"
#include "studio/app.h"
#include "test_support.h"

namespace testing_support {

// Runs `body` in a forked child, for a test that must change what the process
// holds (a resource limit, a mount namespace) without changing this one. The
// child's verdict comes back as text: "" when it passed, else what went wrong.
// Fork only from a test whose process has no other thread.
inline std::string inChild(const std::function<std::string()>& body) {
  int verdictPipe[2];
  if (::pipe(verdictPipe) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(verdictPipe[0]);
    std::string verdict;
    try {
      verdict = body();
    } catch (const std::exception& e) {
      verdict = std::string("exception: ") + e.what();
    }
    for (std::size_t sent = 0; sent < verdict.size();) {
      const ssize_t n = ::write(verdictPipe[1], verdict.data() + sent, verdict.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no destructors, no test framework: they belong to the parent
  }
  ::close(verdictPipe[1]);
  std::string verdict;
  char buffer[4096];
  for (ssize_t n; (n = ::read(verdictPipe[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      verdict.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(verdictPipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child died (wait status " + std::to_string(status) + ")";
  return verdict;
}

class StudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVROSTUDIO_DIR", data.path().c_str(), 1);
    app.clock = fixedClock();
    app.startup(&shell);
  }
  void TearDown() override {
    app.shutdown(&shell);
    ::unsetenv("TAVROSTUDIO_DIR");
  }

  studio::CallResult call(std::string_view operation, std::string_view arguments = "[]") {
    return bindings.call(operation, arguments);
  }
  // What a successful call settles with: JSON text, or nothing.
  std::optional<std::string> settle(std::string_view operation, std::string_view arguments = "[]") {
    auto result = call(operation, arguments);
    EXPECT_TRUE(result.has_value()) << operation << " failed: " << result.error().text();
    return result ? *result : std::nullopt;
  }
  // The call's JSON result, failing the test when the call fails.
  std::string ok(std::string_view operation, std::string_view arguments = "[]") {
    auto result = call(operation, arguments);
    EXPECT_TRUE(result.has_value()) << operation << " failed: " << result.error().text();
    return result && *result ? **result : std::string();
  }

  std::string workspace() const { return data / "workspace"; }
  std::string project(std::string_view name) const { return workspace() + "/" + std::string(name); }

  // Entries of the workspace whose names start with "_import_".
  // The "tpack:progress" events sent so far, as {done, total}.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progressEvents(std::string_view op,
                                                                      std::string_view packID) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    const std::regex shape(R"re(\{"op":"(\w+)","pack_id":"([^"]*)","done":(\d+),"total":(\d+),"file":"[^"]*"\})re");
    for (const auto& event : shell.events()) {
      std::smatch m;
      if (event.name != "tpack:progress") continue;
      EXPECT_TRUE(std::regex_match(event.json, m, shape)) << event.json;
      if (m.empty() || m[1].str() != op || m[2].str() != packID) continue;
      found.emplace_back(std::stoull(m[3]), std::stoull(m[4]));
    }
    return found;
  }
  // Cancels through the table at the first progress event, as the page's button would.
  void cancelAtFirstProgress() {
    shell.onEmit([this, cancelled = false](const ScriptedShell::Event& event) mutable {
      if (event.name != "tpack:progress" || cancelled) return;
      cancelled = true;
      EXPECT_TRUE(call("CancelOperation").has_value());
    });
  }
  std::vector<std::string> importLeftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(workspace())) {
      if (entry.path().filename().string().starts_with("_import_")) found.push_back(entry.path());
    }
    return found;
  }

  TempDir data;
  ScriptedShell shell;
  studio::App app;
  studio::Bindings bindings{app};
};

}  // namespace testing_support
