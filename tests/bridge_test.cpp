// The bridge's parts as plain functions: handlers, events, the lock file, ports.
// The running server is checked from outside in bridge_http_test.py.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "studio_fixture.h"
#include "tpack/file_io.h"

namespace {

using namespace testing_support;

// StudioTest with a bridge registered as listening under a 48-character token. The handlers can
// then be called through bridge::route with no HTTP server, and they authenticate against that
// token.
class Bridge : public StudioTest {
 protected:
  void SetUp() override {
    StudioTest::SetUp();
    ASSERT_TRUE(listening(std::string(48, 'a')).has_value());
  }

  // The App as the bridge sees it, told that a bridge (with no server) listens
  // on 18764 with `token`; studio.lock is written for it.
  tpack::Status listening(std::string token) {
    // bridgeListening is called through the BridgeHost reference, the interface the bridge side
    // uses. The server pointer is null because no server runs.
    studio::BridgeHost& host = app;
    return host.bridgeListening(nullptr, std::move(token), 18764);
  }

  // The reply the handlers give, reading `body` when they ask for it.
  http::Reply ask(std::string method, std::string path, std::optional<std::string> token, std::string body = "") {
    // The request starts with no headers and an empty body. The token header is added only when
    // one is given, so nullopt tests a missing header and "" tests an empty one.
    http::Request request{std::move(method), path, path, "", {}, ""};
    if (token) request.headers.push_back({"x-tavromodpack-token", *token});
    // route either replies at once or returns ReadBody. ReadBody must cap the body at 1 MiB, and
    // its then() is given the body to produce the final reply.
    auto action = bridge::route(app, request);
    if (auto* read = std::get_if<http::ReadBody>(&action)) {
      EXPECT_EQ(read->limit, 1024u * 1024u);
      return read->then(std::move(body));
    }
    return std::get<http::Reply>(action);
  }
};

// The table fixes the order of checks. The method is checked first, giving 405 even without a
// token. The token comes next, giving 401 even over a broken body, and the body last, giving 400.
// A token one character different, one shorter or an empty one is refused just like a missing one.
// Paths match exactly, so a trailing slash or different case gets 404, and so does any unknown
// path whatever its method or token.
TEST_F(Bridge, RepliesByMethodThenTokenThenBody) {
  const std::string token(48, 'a');
  const std::string wrong = std::string(47, 'a') + "b";
  struct Case {
    std::string method, path;
    std::optional<std::string> token;
    std::string body;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {"HEAD", "/health", token, "", 405, "method\n"},
      {"GET", "/event", token, "", 405, "method\n"},
      {"POST", "/health", std::nullopt, "", 405, "method\n"},
      {"GET", "/health", std::nullopt, "", 401, "unauthorized\n"},
      {"GET", "/health", "", "", 401, "unauthorized\n"},
      {"GET", "/health", wrong, "", 401, "unauthorized\n"},
      {"GET", "/health", token.substr(1), "", 401, "unauthorized\n"},
      {"POST", "/event", wrong, "{broken", 401, "unauthorized\n"},
      {"POST", "/event", token, "", 400, "json: syntax error: empty input\n"},
      {"POST", "/event", token, R"({"tool": 5})", 400, "json: tool: expected string, found number\n"},
      {"POST", "/event", token, "[]", 400, "json: document: expected object, found array\n"},
      {"POST", "/event", token, "{}", 200, "{\"ok\":true}\n"},
      {"POST", "/event", token, "null", 200, "{\"ok\":true}\n"},
      {"GET", "/health/", token, "", 404, "404 page not found\n"},
      {"GET", "/Health", token, "", 404, "404 page not found\n"},
      {"DELETE", "/", std::nullopt, "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const auto reply = ask(c.method, c.path, c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.path;
    // Every error reply carries exactly two headers: a plain-text content type, then
    // X-Content-Type-Options.
    if (c.status != 200) {
      EXPECT_EQ(reply.headers.size(), 2u);
      EXPECT_EQ(reply.headers.at(0).value, "text/plain; charset=utf-8");
      EXPECT_EQ(reply.headers.at(1).name, "X-Content-Type-Options");
    }
  }
}

TEST_F(Bridge, HealthNamesTheStudioAndEscapesItsWorkspace) {
  app.workDir = "C:\\Users\\<ana> & co";
  const auto reply = ask("GET", "/health", std::string(48, 'a'));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"app":"tavromodpack","ok":true,"pid":)" + std::to_string(::getpid()) +
                            R"(,"workdir":"C:\\Users\\\u003cana\u003e \u0026 co"})" + "\n");
}

// Accepted events are completed before being stored. Missing fields become "", a missing or empty
// phase becomes "ok" while "OK" stays as sent, and a missing at takes the fixture's fixed time.
// detail appears only when sent. Keys match regardless of case, "pack-id" is not a key, and a
// repeated key keeps its last value. mcp:refresh follows only when pack_id is set and the phase is
// "ok" or "refresh".
TEST_F(Bridge, EventsAreCompletedStoredAndRelayed) {
  struct Case {
    std::string body;
    std::vector<ScriptedShell::Event> events;
  };
  const std::string at = "2026-12-14T05:50:42Z";
  const Case cases[] = {
      {R"({"tool": "t", "message": "m"})",
       {{"mcp:action", R"({"tool":"t","phase":"ok","message":"m","pack_id":"","at":")" + at + "\"}"}}},
      {R"({"phase": "", "pack_id": "p"})",
       {{"mcp:action", R"({"tool":"","phase":"ok","message":"","pack_id":"p","at":")" + at + "\"}"},
        {"mcp:refresh", R"("p")"}}},
      {R"({"phase": "refresh", "pack_id": "<p>", "detail": "d", "at": "ayer"})",
       {{"mcp:action",
         R"({"tool":"","phase":"refresh","message":"","pack_id":"\u003cp\u003e","detail":"d","at":"ayer"})"},
        {"mcp:refresh", R"("\u003cp\u003e")"}}},
      {R"({"phase": "OK", "pack_id": "p"})",
       {{"mcp:action", R"({"tool":"","phase":"OK","message":"","pack_id":"p","at":")" + at + "\"}"}}},
      {R"({"phase": "start", "Pack_ID": "p", "Message": "x", "pack-id": "ignored"})",
       {{"mcp:action", R"({"tool":"","phase":"start","message":"x","pack_id":"p","at":")" + at + "\"}"}}},
      {R"({"phase": "error", "pack_id": "p", "tool": "a", "tool": "b"})",
       {{"mcp:action", R"({"tool":"b","phase":"error","message":"","pack_id":"p","at":")" + at + "\"}"}}},
  };
  // seen counts the shell events already checked, so each case compares only the events its own
  // post added.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(ask("POST", "/event", std::string(48, 'a'), c.body).status, 200u) << c.body;
    const auto events = shell.events();
    EXPECT_EQ(std::vector(events.begin() + static_cast<long>(seen), events.end()), c.events) << c.body;
    // The stored last action is exactly the JSON of the mcp:action event just sent.
    EXPECT_EQ(ok("LastMCPAction"), c.events.front().json);
    seen = events.size();
  }

  // A rejected body leaves the last action as it was and tells the page nothing.
  const auto last = ok("LastMCPAction");
  // One field of the wrong type rejects the whole body, although its message is valid.
  EXPECT_EQ(ask("POST", "/event", std::string(48, 'a'), R"({"tool": 5, "message": "no"})").status, 400u);
  EXPECT_EQ(ok("LastMCPAction"), last);
  EXPECT_EQ(shell.events().size(), seen);
}

// Both routes share the method-then-token checks. GET /studio only reports the shell, while POST
// /focus also calls present(), which the running count shows.
TEST_F(Bridge, AnotherStartLearnsTheShellAndOnlyFocusBringsTheWindowForward) {
  const std::string token(48, 'a');
  struct Case {
    std::string method, path;
    std::optional<std::string> token;
    unsigned status;
    std::string reply;
    int presented;  // the shell's count of present() afterwards
  };
  // Without a page address the shell is a window, and the address is empty.
  const std::string window = "{\"address\":\"\",\"kind\":\"window\",\"ok\":true}\n";
  const Case cases[] = {
      {"POST", "/studio", token, 405, "method\n", 0},
      {"GET", "/focus", token, 405, "method\n", 0},
      {"GET", "/studio", std::nullopt, 401, "unauthorized\n", 0},
      {"POST", "/focus", std::nullopt, 401, "unauthorized\n", 0},
      {"POST", "/focus", token.substr(1) + "b", 401, "unauthorized\n", 0},
      {"POST", "/focus", "", 401, "unauthorized\n", 0},
      {"GET", "/studio", token, 200, window, 0},
      {"POST", "/focus", token, 200, window, 1},
      {"POST", "/Focus", token, 404, "404 page not found\n", 1},
  };
  for (const auto& c : cases) {
    const auto reply = ask(c.method, c.path, c.token);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.path;
    EXPECT_EQ(shell.presented(), c.presented) << c.method << " " << c.path;
  }

  // A shell with a page address is the web host: it has no window to raise,
  // but is asked all the same, and its address is the answer.
  shell.setPageAddress("http://127.0.0.1:5/#<t&>");
  // The address is escaped like every other string, and present() is still counted.
  EXPECT_EQ(ask("POST", "/focus", token).body,
            R"({"address":"http://127.0.0.1:5/#\u003ct\u0026\u003e","kind":"web","ok":true})"
            "\n");
  EXPECT_EQ(shell.presented(), 2);
}

// The old file is longer and readable by others. After listening its content is exactly the new
// lock, with nothing left of the old tail: two-space indented, in the order pid, port, token,
// started_at. Its mode must drop to 0600.
TEST_F(Bridge, LockFileIsExactAndPrivateEvenOverAWiderFile) {
  spit(data / "studio.lock", "old and long content that must go");
  ::chmod((data / "studio.lock").c_str(), 0644);
  ASSERT_TRUE(listening(std::string(48, 'a')).has_value());
  EXPECT_EQ(slurp(data / "studio.lock"), "{\n  \"pid\": " + std::to_string(::getpid()) +
                                             ",\n  \"port\": 18764,\n  \"token\": \"" + std::string(48, 'a') +
                                             "\",\n  \"started_at\": \"2026-12-14T05:50:42Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((data / "studio.lock").c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Bridge, ShutdownRemovesTheLockFileOnlyWhileItHoldsThisRunsToken) {
  // The pid, port and start time differ from this run's, so only the token can decide removal.
  const auto lockOf = [](const std::string& token) {
    return "{\n  \"pid\": 7,\n  \"port\": 18765,\n  \"token\": \"" + token + "\",\n  \"started_at\": \"x\"\n}";
  };
  const std::string ours(48, 'a');
  struct Case {
    std::string what;
    std::string runToken;  // "" when this run never started its bridge
    std::optional<std::string> file;
    bool removed;
  };
  const Case cases[] = {
      {"this run's file", ours, lockOf(ours), true},
      {"another studio's, written since", ours, lockOf(std::string(47, 'a') + "b"), false},
      {"a token that only begins as ours", ours, lockOf(ours.substr(0, 47)), false},
      {"a token that goes on past ours", ours, lockOf(ours + "a"), false},
      {"a file being written", ours, lockOf(ours).substr(0, 20), false},
      {"no bridge in this run", "", lockOf(""), false},
      {"no file at all", ours, std::nullopt, false},
  };
  const auto lock = data / "studio.lock";
  for (const auto& c : cases) {
    // Each case registers its own run token again, since the previous case's shutdown has run.
    ASSERT_TRUE(listening(c.runToken).has_value());  // writes this run's file, replaced below
    std::filesystem::remove(lock);
    if (c.file) spit(lock, *c.file);
    app.shutdown(&shell);
    EXPECT_EQ(std::filesystem::exists(lock), c.file && !c.removed) << c.what;
    if (c.file && !c.removed) {
      // A file that is kept stays byte for byte as it was written.
      EXPECT_EQ(slurp(lock), *c.file) << c.what;
    }
  }
}

// Seven of the eight ports from base up are held, so listenLocal must skip them and take base + 7.
// With all eight held it fails. The message names the last address tried, 28771, which is base +
// 7, and the error keeps its cause with errc::address_in_use.
TEST(ListenLocal, TakesTheFirstFreePortOfEightElseSaysWhy) {
  const std::uint16_t base = 28764;  // away from the studio's range and from ephemeral ports
  // The handler never runs: no request is sent.
  const auto nothing = [](const http::Request&) -> http::Action { return http::Reply{}; };
  // Servers are kept alive here so their ports stay bound for the rest of the test.
  std::vector<std::unique_ptr<http::Server>> held;
  for (int i = 0; i < 7; ++i) {
    auto server = http::Server::listen(static_cast<std::uint16_t>(base + i), nothing);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    held.push_back(std::move(*server));
  }

  auto last = bridge::listenLocal(base, nothing);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ((*last)->port(), base + 7);

  // The server in last still holds base + 7, so now every port in the range is taken.
  const auto none = bridge::listenLocal(base, nothing);
  EXPECT_ERROR_TEXT(none, "no hay puerto local para MCP: listen tcp 127.0.0.1:28771: bind: Address already in use");
  ASSERT_NE(none.error().cause(), nullptr);
  EXPECT_EQ(none.error().code(), std::errc::address_in_use);
}

}  // namespace
