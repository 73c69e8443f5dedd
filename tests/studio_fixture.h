// A started App on a temporary data directory, reached through the binding
// table as the page reaches it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "scripted_shell.h"
#include "studio/app.h"
#include "studio/bindings.h"
#include "test_support.h"

namespace testing_support {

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
