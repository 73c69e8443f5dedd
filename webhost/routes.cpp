#include "routes.h"

#include "assets/page_assets.h"
#include "assets/webhost_assets.h"
#include "pack_icon.h"
#include "shell/adapter_script.h"
#include "tpack/json.h"

namespace webhost {
namespace {

using http::Reply;

constexpr std::size_t kCallBodyLimit = 256u << 20;  // a manifest of many thousand mods fits
constexpr std::string_view kCallPrefix = "/_shell/call/";

bool hostAllowed(const Host& host, const http::Request& request) {
  const auto port = ":" + std::to_string(host.port);
  return request.host == "127.0.0.1" + port || request.host == "localhost" + port;
}

bool tokenFromHeader(const Host& host, const http::Request& request) {
  const auto sent = request.header("X-Shell-Token");
  return sent && http::SameSecret(*sent, host.token);
}

// The adapter script: the shared part and the web host's transport.
std::string adapterScript(const Host& host) {
  return shell::adapterScript(host.hooks.operations, assets::webhost::find("shell_adapter.js")->bytes);
}

// The workspace's path, as the page's icon addresses name it.
tpack::Result<std::string> workspacePath(const Host& host) {
  std::string json;
  if (auto called = host.hooks.call("WorkDir", "[]", json); !called) return tpack::Fail(called.error());
  return tpack::json::Unmarshal<std::string>(json);
}

http::Executor onRunner(Host& host) {
  return [&host](std::function<void()> job) { return host.calls.start(std::move(job)); };
}

Reply staticFile(const Host& host, const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return Reply::error(405, "method");
  if (request.path == "/" || request.path == "/index.html") {
    static const std::string index = pageIndex();
    return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, index};
  }
  if (request.path == "/_shell/adapter.js") {
    return {
        200, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}}, adapterScript(host)};
  }
  const auto* file = assets::page::find(std::string_view(request.path).substr(1));
  if (file == nullptr) return Reply::error(404, "404 page not found");
  return {
      200, {{"Content-Type", std::string(file->contentType)}, {"Cache-Control", "no-store"}}, std::string(file->bytes)};
}

http::Action call(Host& host, std::string operation) {
  return http::ReadBody{kCallBodyLimit,
                        [&host, operation = std::move(operation)](tpack::Result<std::string> body) -> Reply {
                          if (!body) return Reply::error(400, body.error().text());
                          // The result is written straight after the wrapper's head and leaves
                          // as the reply's body: a manifest of thousands of mods is never copied.
                          std::string reply = R"({"ok":true,"result":)";
                          const auto written = host.hooks.call(operation, *body, reply);
                          if (written) {
                            reply += *written ? "}" : "null}";
                          } else {
                            reply = R"({"ok":false,"error":)";
                            tpack::json::AppendQuoted(reply, written.error().text());
                            reply += "}";
                          }
                          return Reply::json(200, std::move(reply));
                        },
                        onRunner(host)};
}

http::Action dialogs(Host& host) {
  return http::ReadBody{64 * 1024, [&host](tpack::Result<std::string> body) -> Reply {
                          if (!body) return Reply::error(400, body.error().text());
                          auto answers = tpack::json::Unmarshal<std::vector<std::string>>(*body);
                          if (!answers) return Reply::error(400, answers.error().text());
                          host.shell.queueAnswers(std::move(*answers));
                          return Reply::json(200, R"({"ok":true})");
                        }};
}

// An <img> sends no header of ours, so the token comes in the query, as for
// the event stream. Every refusal past the token is a 404 with its reason: the
// page shows its placeholder whatever the reason. The file is read on a thread
// of its own (a GET has no body to wait for), so that a slow disk holds up no
// other connection.
http::Action packIcon(Host& host, const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return Reply::error(405, "method");
  const auto token = request.queryParam("token");
  if (!token || !http::SameSecret(*token, host.token)) return Reply::error(401, "unauthorized");
  const auto encoded = request.queryParam("path");
  auto path = encoded ? http::PercentDecoded(*encoded) : std::nullopt;
  if (!path) return Reply::error(400, "path");
  return http::ReadBody{0,
                        [&host, path = std::move(*path)](tpack::Result<std::string>) -> Reply {
                          auto workspace = workspacePath(host);
                          if (!workspace) return Reply::error(404, workspace.error().text());
                          auto icon = ReadPackIcon(*workspace, path);
                          if (!icon) return Reply::error(404, icon.error().text());
                          return {200,
                                  {{"Content-Type", std::string(icon->contentType)},
                                   {"Cache-Control", "no-store"},
                                   {"X-Content-Type-Options", "nosniff"}},
                                  std::move(icon->bytes)};
                        },
                        onRunner(host)};
}

}  // namespace

std::string pageIndex() {
  const auto* index = assets::page::find("index.html");
  std::string html = index ? std::string(index->bytes) : "<!doctype html><title>Tavro Studio</title><body></body>";
  // An external script: the page's Content-Security-Policy allows its own
  // origin's scripts and no inline ones.
  const std::string script = "<script src=\"/_shell/adapter.js\"></script>\n  ";
  auto at = html.find("<script");
  if (at == std::string::npos) at = html.find("</body>");
  if (at == std::string::npos) at = html.size();
  html.insert(at, script);
  return html;
}

http::Action route(Host& host, const http::Request& request) {
  if (!hostAllowed(host, request)) return Reply::error(403, "forbidden");
  const std::string_view path = request.path;
  if (!path.starts_with("/_shell/") || path == "/_shell/adapter.js") return staticFile(host, request);

  if (path.starts_with(kCallPrefix)) {
    if (request.method != "POST") return Reply::error(405, "method");
    if (!tokenFromHeader(host, request)) return Reply::error(401, "unauthorized");
    const auto operation = path.substr(kCallPrefix.size());
    const auto names = host.hooks.operations;
    if (std::find(names.begin(), names.end(), operation) == names.end()) return Reply::error(404, "404 page not found");
    return call(host, std::string(operation));
  }
  if (path == "/_shell/events") {
    if (request.method != "GET") return Reply::error(405, "method");
    const auto token = request.queryParam("token");
    if (!token || !http::SameSecret(*token, host.token)) return Reply::error(401, "unauthorized");
    return http::OpenStream{{200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}, ""},
                            [&host](std::shared_ptr<http::Stream> stream) { host.shell.subscribe(std::move(stream)); }};
  }
  if (path == "/_shell/dialogs") {
    if (request.method != "POST") return Reply::error(405, "method");
    if (!tokenFromHeader(host, request)) return Reply::error(401, "unauthorized");
    return dialogs(host);
  }
  if (path == "/_shell/icon") return packIcon(host, request);
  if (path == "/_shell/log") {
    if (request.method != "GET") return Reply::error(405, "method");
    if (!tokenFromHeader(host, request)) return Reply::error(401, "unauthorized");
    return Reply::json(200, host.shell.logJson());
  }
  return Reply::error(404, "404 page not found");
}

}  // namespace webhost
