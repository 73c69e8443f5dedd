/*
 * Exercises studio::Bindings, which takes an operation name and a JSON argument list, runs that
 * operation on studio::App and gives back compact JSON text or an error. Most tests go through the
 * StudioTest fixture's call, ok and settle helpers, with a ScriptedShell standing in for the
 * window. The tests cover the exact table of names, the wording of argument errors, how results
 * are encoded and how callInto appends to a caller's buffer. The last two build App by hand to
 * check that calls wait for startup, and that startup carries on when its bridge fails.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "studio_fixture.h"

namespace {

using namespace testing_support;

using BindingTable = StudioTest;

// The comparison keeps order, so the same names in a different order also fail. Any name outside
// the table, even one App itself answers to such as startup, fails with "operación desconocida: "
// and the name.
TEST_F(BindingTable, BindsExactlyTheEighteenOperations) {
  const std::vector<std::string_view> expected = {
      "WorkDir",       "WindowMinimise",  "WindowToggleMaximise", "Quit",
      "Version",       "NewProject",      "LoadProject",          "SaveProject",
      "ListProjects",  "ImportTPack",     "ImportTPackAs",        "SetIconFromDialog",
      "ExportTPack",   "CancelOperation", "BuildUpdaterJSON",     "DefaultUpdaterURL",
      "LastMCPAction", "MCPConnectedHint"};
  // names() is copied into a vector of string_view only so it compares directly with the expected
  // list.
  const auto names = studio::Bindings::names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
  EXPECT_ERROR_TEXT(call("startup"), "operación desconocida: startup");
  EXPECT_ERROR_TEXT(call("importLegacyJSONFile", R"(["x.json"])"), "operación desconocida: importLegacyJSONFile");
}

// Each message starts with the operation's name. The count is checked before any type, so
// ImportTPackAs with one text argument reports the count. The verb agrees with the count: "1
// argumento" against "2 argumentos". Decoding errors inside an argument carry "argumento N: json:"
// and the field path. A document that is not a list fails before its items are looked at, and bad
// JSON reports its line and column.
TEST_F(BindingTable, RefusesWrongArgumentsWithItsOwnMessage) {
  struct Case {
    std::string_view operation, arguments, error;
  };
  const Case cases[] = {
      {"NewProject", R"(["a"])", "NewProject: se esperaban 2 argumentos y llegaron 1"},
      {"LoadProject", R"(["a", "b"])", "LoadProject: se esperaban 1 argumento y llegaron 2"},
      {"Version", R"([1])", "Version: se esperaban 0 argumentos y llegaron 1"},
      {"LoadProject", R"([5])", "LoadProject: argumento 1 debe ser texto"},
      {"SaveProject", R"(["x"])", "SaveProject: argumento 1 debe ser un objeto"},
      {"ImportTPack", R"([5])", "ImportTPack: argumento 1 debe ser texto"},
      {"ImportTPackAs", R"(["h"])", "ImportTPackAs: se esperaban 2 argumentos y llegaron 1"},
      {"SaveProject", R"([{"id": "x", "format_version": "1"}])",
       "SaveProject: argumento 1: json: format_version: expected integer, found string"},
      {"LoadProject", R"({"id": "a"})", "LoadProject: los argumentos deben llegar en una lista JSON"},
      {"LoadProject", R"(["a",])",
       "LoadProject: argumentos: json: syntax error at line 1, column 6: unexpected character or misplaced separator"},
  };
  for (const auto& c : cases) EXPECT_ERROR_TEXT(call(c.operation, c.arguments), c.error);
}

// Results are JSON with no spaces, and object fields come in a fixed order. DefaultUpdaterURL
// turns "<Mi> Pack" into the slug mi-pack, dropping the brackets, lowering case and joining with a
// hyphen, under tpack::PublisherHost().
TEST_F(BindingTable, EncodesResultsAsTheStudiosCompactJson) {
  EXPECT_EQ(ok("Version"), R"("1.0.0")");
  EXPECT_EQ(ok("WorkDir"), "\"" + workspace() + "\"");
  EXPECT_EQ(ok("DefaultUpdaterURL", R"(["<Mi> Pack"])"),
            "\"https://" + std::string(tpack::PublisherHost()) + "/dl/tavro/modpacks/mi-pack/version.json\"");
  // Before any bridge event the last action has all five fields present, each as an empty string.
  EXPECT_EQ(ok("LastMCPAction"), R"({"tool":"","phase":"","message":"","pack_id":"","at":""})");
  EXPECT_EQ(ok("MCPConnectedHint"), R"("127.0.0.1:0")");
  EXPECT_EQ(ok("ListProjects", ""), "[]");  // no arguments at all reads as none

  // Operations without a result settle with no value; a cancelled import with null.
  EXPECT_EQ(settle("WindowMinimise"), std::nullopt);
  // The answer is queued before the call, so the file dialog that ImportTPack opens is answered at
  // once.
  shell.answerDialog(std::string());
  EXPECT_EQ(settle("ImportTPack"), "null");
}

// A shell writes its wrapper's head, then has the result written after it.
TEST_F(BindingTable, WritesTheResultAfterWhatTheBufferHolds) {
  // LoadProject needs an existing project, so NewProject runs first and must succeed.
  ASSERT_TRUE(call("NewProject", R"(["mi-pack", "Mi Pack"])").has_value());
  std::string out = "head:";
  // callInto yields true when it appended a result to out. It keeps whatever out already held in
  // front of that result, and the appended text is the same as plain call's.
  auto written = bindings.callInto("LoadProject", R"(["mi-pack"])", out);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_TRUE(*written);
  EXPECT_EQ(out, "head:" + ok("LoadProject", R"(["mi-pack"])"));

  out = "head:";
  // An operation with no result reports false and leaves the buffer exactly as it was.
  written = bindings.callInto("WindowMinimise", "[]", out);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_FALSE(*written);
  EXPECT_EQ(out, "head:");
}

// Each command reaches the scripted shell once per call. The shell counts minimise and quit, and
// keeps maximise as a flag that each toggle flips.
TEST_F(BindingTable, WindowCommandsReachTheShell) {
  EXPECT_TRUE(call("WindowMinimise").has_value());
  EXPECT_TRUE(call("WindowToggleMaximise").has_value());
  EXPECT_TRUE(call("WindowToggleMaximise").has_value());
  EXPECT_TRUE(call("Quit").has_value());
  EXPECT_EQ(shell.minimised(), 1);
  EXPECT_FALSE(shell.maximised());  // twice is as before
  EXPECT_EQ(shell.quits(), 1);
}

// Built without the fixture so the test controls when startup ends. TAVROSTUDIO_DIR points the
// data directory at a temporary one, and bridgeStarter blocks startup until the promise is set.
TEST(BindingLayer, HoldsCallsUntilStartupHasReturned) {
  TempDir data;
  ::setenv("TAVROSTUDIO_DIR", data.path().c_str(), 1);
  ScriptedShell shell;
  studio::App app;
  std::promise<void> bridgeMayStart;
  app.bridgeStarter = [&](studio::BridgeHost&) {
    bridgeMayStart.get_future().wait();  // startup stays unfinished until released
    return tpack::Status{};
  };
  studio::Bindings bindings(app);

  std::thread startup([&] { app.startup(&shell); });
  // The call runs on its own thread. A timeout after 100 ms shows it is held back rather than
  // failed or answered early.
  auto workDir = std::async(std::launch::async, [&] { return bindings.call("WorkDir", "[]"); });
  EXPECT_EQ(workDir.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bridgeMayStart.set_value();
  // Once released, WorkDir answers with the data directory's workspace folder.
  EXPECT_EQ(workDir.get().value(), "\"" + data.path() + "/workspace\"");
  startup.join();
  // Shutdown and unsetting the variable keep this App and its environment from reaching later
  // tests.
  app.shutdown(&shell);
  ::unsetenv("TAVROSTUDIO_DIR");
}

// The data directory's path runs through a regular file, so it cannot be created. The bridge fails
// too, and startup must still return.
TEST(Startup, LogsABridgeThatCannotStartAndRunsOn) {
  TempDir data;
  ::setenv("TAVROSTUDIO_DIR", (data / "file/studio").c_str(), 1);
  spit(data / "file", "");  // the data directory cannot be made
  ScriptedShell shell;
  studio::App app;
  // The failure is written to the shell's log with "MCP bridge: " in front of it.
  app.bridgeStarter = [](studio::BridgeHost&) { return tpack::Status(tpack::Fail("no hay puerto local para MCP: x")); };
  app.startup(&shell);
  EXPECT_EQ(shell.log(), std::vector<std::string>{"MCP bridge: no hay puerto local para MCP: x"});
  // WorkDir is still worked out from the variable even though the directory does not exist.
  EXPECT_EQ(app.WorkDir(), data / "file/studio/workspace");
  // A workspace that cannot exist is no empty workspace.
  EXPECT_ERROR_TEXT(studio::Bindings(app).call("ListProjects", "[]"),
                    "open " + (data / "file/studio/workspace") + ": Not a directory");
  app.shutdown(&shell);
  ::unsetenv("TAVROSTUDIO_DIR");
}

}  // namespace
