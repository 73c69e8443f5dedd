#include "routes.h"

#include "assets/page_assets.h"
#include "assets/webhost_assets.h"
#include "pack_export.h"
#include "pack_icon.h"
#include "shell/adapter_script.h"
#include "tpack/json.h"
#include "tpack/text.h"

#include <cctype>
#include <charconv>
#include <expected>
#include <sys/statvfs.h>

namespace webhost {
namespace {

using http::Reply;

constexpr std::size_t kCallBodyLimit = 256u << 20;  // a manifest of many thousand mods fits
constexpr std::string_view kCallPrefix = "/_shell/call/";
// The largest picture uploaded as an icon: the studio's own bound on icons, so
// that a larger one is refused before it is written rather than after.
constexpr std::uint64_t kIconUploadLimit = 8u << 20;
// A launcher's JSON file is read whole by the import: as large as a manifest
// inside an archive may be.
constexpr std::uint64_t kJsonUploadLimit = 64u << 20;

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

// What the page in a browser brings to a call, named in its headers.
struct BrowserHeaders {
  std::string upload;  // an upload's id, or ""
  bool saveInPlace = false;
};

BrowserHeaders browserHeaders(const http::Request& request) {
  BrowserHeaders headers;
  if (const auto upload = request.header("X-Shell-Upload")) headers.upload = std::string(*upload);
  const auto save = request.header("X-Shell-Save");
  headers.saveInPlace = save && *save == "in-place";
  return headers;
}

Reply callFailed(std::string_view text) {
  std::string reply = R"({"ok":false,"error":)";
  tpack::json::AppendQuoted(reply, text);
  reply += "}";
  return Reply::json(200, std::move(reply));
}

http::Action call(Host& host, std::string operation, BrowserHeaders browser) {
  return http::ReadBody{
      kCallBodyLimit,
      [&host, operation = std::move(operation),
       browser = std::move(browser)](tpack::Result<std::string> body) -> Reply {
        if (!body) return Reply::error(400, body.error().text());
        // Held until the call has returned, then removed with its folder.
        std::shared_ptr<Upload> upload;
        WebShell::BrowserCall dialogs;
        dialogs.saveInPlace = browser.saveInPlace;
        if (!browser.upload.empty()) {
          upload = host.uploads.take(browser.upload);
          if (!upload) return callFailed("el archivo subido ya no está; elegilo de nuevo");
          auto path = upload->path();
          if (!path) return callFailed(path.error().text());
          dialogs.chosenFile = std::move(*path);
        }
        const WebShell::BrowserCallScope scope(dialogs);
        // The result is written straight after the wrapper's head and leaves
        // as the reply's body: a manifest of thousands of mods is never copied.
        std::string reply = R"({"ok":true,"result":)";
        const auto written = host.hooks.call(operation, *body, reply);
        if (!written) return callFailed(written.error().text());
        // An import that stops to ask before replacing a pack imports this
        // same file once answered (ImportTPackAs, with the same upload).
        if (upload && operation == "ImportTPack" && reply.starts_with(R"({"ok":true,"result":{"pending":)")) {
          host.uploads.putBack(browser.upload, std::move(upload));
        }
        reply += *written ? "}" : "null}";
        auto answer = Reply::json(200, std::move(reply));
        if (!dialogs.saved.empty()) answer.headers.push_back({"X-Shell-Download", "1"});
        return answer;
      },
      onRunner(host)};
}

// "attachment" with the file's name: plain for an old client (every byte past
// ASCII's printable ones, and the quote and backslash, as "_"), and whole in
// RFC 5987's encoding.
std::string attachment(std::string_view name) {
  std::string plain, encoded;
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte < 0x7f;
    plain += printable && c != '"' && c != '\\' ? c : '_';
    if (std::isalnum(byte) || std::string_view("-._~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded.append({'%', kHex[byte >> 4], kHex[byte & 15]});
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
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

// The decoded "path" of a GET whose token comes in its query (an <img>, a
// link: no header of ours goes with them), or the reply that refuses it.
std::expected<std::string, Reply> tokenGuardedPath(Host& host, const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::unexpected(Reply::error(405, "method"));
  const auto token = request.queryParam("token");
  if (!token || !http::SameSecret(*token, host.token)) return std::unexpected(Reply::error(401, "unauthorized"));
  const auto encoded = request.queryParam("path");
  auto path = encoded ? http::PercentDecoded(*encoded) : std::nullopt;
  if (!path) return std::unexpected(Reply::error(400, "path"));
  return std::move(*path);
}

// An <img> sends no header of ours, so the token comes in the query, as for
// the event stream. Every refusal past the token is a 404 with its reason: the
// page shows its placeholder whatever the reason. The file is read on a thread
// of its own (a GET has no body to wait for), so that a slow disk holds up no
// other connection.
http::Action packIcon(Host& host, const http::Request& request) {
  auto path = tokenGuardedPath(host, request);
  if (!path) return std::move(path.error());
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

// The most an upload of `kind` named `name` may hold, or nothing for a kind
// the host knows no bound for. An archive to import is bounded by the room on
// the workspace's disk, as its extraction is.
std::optional<std::uint64_t> uploadLimit(std::string_view kind, std::string_view name, const std::string& workspace) {
  if (kind == "icon") return kIconUploadLimit;
  if (kind != "import") return std::nullopt;
  if (name.size() >= 5 && tpack::AsciiLowered(name.substr(name.size() - 5)) == ".json") return kJsonUploadLimit;
  struct statvfs fs {};
  if (::statvfs(workspace.c_str(), &fs) != 0) return kJsonUploadLimit;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// The file streams into its upload as it arrives, on the pool's thread: a
// write to the page cache is quick, and the body is never held whole. The
// upload is shared by the sink and the reply until the body ends; from then on
// only the reply holds it, and hands it to the registry or lets it go, which
// removes it. A client that stops midway, or a shutdown, lets it go too.
http::Action upload(Host& host, const http::Request& request) {
  if (request.method != "POST") return Reply::error(405, "method");
  if (!tokenFromHeader(host, request)) return Reply::error(401, "unauthorized");
  const auto kind = request.queryParam("kind").value_or("");
  const auto encoded = request.queryParam("name");
  auto name = encoded ? http::PercentDecoded(*encoded) : std::nullopt;
  if (!name) return Reply::error(400, "falta el nombre del archivo");
  auto workspace = workspacePath(host);
  if (!workspace) return Reply::error(500, workspace.error().text());
  const auto limit = uploadLimit(kind, *name, *workspace);
  if (!limit) return Reply::error(400, "tipo de subida desconocido");
  // A declared size past the bound is refused before a byte is written.
  if (const auto length = request.header("Content-Length")) {
    std::uint64_t declared = 0;
    const auto parsed = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (parsed.ec == std::errc() && declared > *limit) {
      return Reply::error(413, "el archivo pasa de " + mebibytes(*limit));
    }
  }
  auto created = Upload::create(*workspace, *name, *limit);
  if (!created) {
    return Reply::error(created.error().code() == std::errc::invalid_argument ? 400 : 500, created.error().text());
  }
  std::shared_ptr<Upload> file = std::move(*created);
  return http::ReadBody{static_cast<std::size_t>(*limit),
                        [&host, file](tpack::Result<std::string> body) mutable -> Reply {
                          auto mine = std::move(file);
                          if (!body) {
                            const bool tooLarge = body.error().code() == std::errc::file_too_large;
                            return Reply::error(tooLarge ? 413 : 400, body.error().text());
                          }
                          std::string reply = R"({"ok":true,"upload":)";
                          tpack::json::AppendQuoted(reply, host.uploads.keep(std::move(mine)));
                          return Reply::json(200, reply + "}");
                        },
                        {},
                        [file](std::string_view part) { return file->write(part); }};
}

// A link opens the download (no header of ours goes with it), so the token
// comes in the query, as for the icon. The file is opened on a thread of its
// own and then streamed a few KiB at a time, whatever its size.
http::Action download(Host& host, const http::Request& request) {
  auto path = tokenGuardedPath(host, request);
  if (!path) return std::move(path.error());
  return http::ReadBody{0,
                        [&host, path = std::move(*path)](tpack::Result<std::string>) -> Reply {
                          auto workspace = workspacePath(host);
                          if (!workspace) return Reply::error(404, workspace.error().text());
                          auto exported = OpenExportedFile(*workspace, path);
                          if (!exported) return Reply::error(404, exported.error().text());
                          Reply reply{200,
                                      {{"Content-Type", "application/octet-stream"},
                                       {"Content-Disposition", attachment(exported->name)},
                                       {"Cache-Control", "no-store"},
                                       {"X-Content-Type-Options", "nosniff"}},
                                      ""};
                          reply.file = std::make_shared<tpack::UniqueFd>(std::move(exported->fd));
                          return reply;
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
    return call(host, std::string(operation), browserHeaders(request));
  }
  if (path == "/_shell/events") {
    if (request.method != "GET") return Reply::error(405, "method");
    const auto token = request.queryParam("token");
    if (!token || !http::SameSecret(*token, host.token)) return Reply::error(401, "unauthorized");
    return http::OpenStream{{200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}, ""},
                            [&host](std::shared_ptr<http::Stream> stream) { host.shell.subscribe(std::move(stream)); }};
  }
  if (path == "/_shell/dialogs") {
    if (request.method != "POST" && request.method != "GET") return Reply::error(405, "method");
    if (!tokenFromHeader(host, request)) return Reply::error(401, "unauthorized");
    if (request.method == "GET") {
      return Reply::json(200, R"({"queued":)" + std::to_string(host.shell.queuedAnswers()) + "}");
    }
    return dialogs(host);
  }
  if (path == "/_shell/upload") return upload(host, request);
  if (path == "/_shell/download") return download(host, request);
  if (path == "/_shell/icon") return packIcon(host, request);
  if (path == "/_shell/log") {
    if (request.method != "GET") return Reply::error(405, "method");
    if (!tokenFromHeader(host, request)) return Reply::error(401, "unauthorized");
    return Reply::json(200, host.shell.logJson());
  }
  return Reply::error(404, "404 page not found");
}

}  // namespace webhost
