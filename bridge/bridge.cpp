/*
 * Serves the agent bridge. startMCPBridge makes a token and listens on the first free loopback
 * port through listenLocal. It hands the server, token and port to the host through
 * bridgeListening, and only then starts serving. route sends each request by its exact path to the
 * health, event or studio handler. Each handler checks the method, then the token against
 * host.bridgeToken(). Every handler and the server's lambda hold the host by reference, so the
 * host must outlive the serving.
 */
#include "bridge/bridge.h"

#include <unistd.h>

#include "studio/bridge_client.h"
#include "studio/mcp_event.h"
#include "token/random_token.h"
#include "tpack/json.h"

namespace bridge {
namespace {

using http::Reply;

// What GET /health answers; members in the byte order of their keys.
struct Health {
  // Only pid and workdir are set for each request; app and ok keep these values in every reply.
  std::string app = "tavromodpack";
  bool ok = true;
  std::int64_t pid = 0;
  std::string workdir;
};

}  // namespace
}  // namespace bridge

// Tells tpack::json the key name of each Health member, so Marshal can write the struct.
template <>
struct tpack::json::Schema<bridge::Health> {
  using H = bridge::Health;
  static constexpr auto members =
      std::tuple{field("app", &H::app), field("ok", &H::ok), field("pid", &H::pid), field("workdir", &H::workdir)};
};

namespace bridge {
namespace {

// The first X-Tavromodpack-Token header, compared in constant time.
bool tokenMatches(const http::Request& request, const std::string& token) {
  const auto sent = request.header("X-Tavromodpack-Token");
  return sent && http::SameSecret(*sent, token);
}

// Keeps the HTTP server behind the studio's view of a bridge.
class RunningBridge final : public studio::BridgeServer {
 public:
  explicit RunningBridge(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}
  // Gives the server two seconds to shut down.
  void stop() override { server_->shutdown(std::chrono::seconds(2)); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace

tpack::Result<std::unique_ptr<http::Server>> listenLocal(std::uint16_t firstPort, http::Handler handler) {
  // Only the latest failure is kept. With kFirstPort 18764 the ports tried are 18764 through
  // 18771, and the error reported is the one from 18771. The sum is cast to 16 bits, so a
  // firstPort near 65535 wraps around to low ports.
  tpack::Error last;
  for (int i = 0; i < kPortCount; ++i) {
    auto server = http::Server::listen(static_cast<std::uint16_t>(firstPort + i), handler);
    if (server) return server;
    last = server.error();
  }
  return tpack::Fail(tpack::Error::WrapFormat("no hay puerto local para MCP: %w", last));
}

http::Action handleMCPHealth(studio::BridgeHost& host, const http::Request& request) {
  if (request.method != "GET") return Reply::error(405, "method");
  if (!tokenMatches(request, host.bridgeToken())) return Reply::error(401, "unauthorized");
  const Health health{.pid = ::getpid(), .workdir = host.bridgeWorkDir()};
  return Reply::json(200, tpack::json::Marshal(health, tpack::json::Style::kCompact).value());
}

http::Action handleMCPEvent(studio::BridgeHost& host, const http::Request& request) {
  if (request.method != "POST") return Reply::error(405, "method");
  if (!tokenMatches(request, host.bridgeToken())) return Reply::error(401, "unauthorized");
  // The body is read up to kEventBodyLimit, which is 1 MiB. A failed read or JSON that does not
  // parse gives 400 with the error's text. The callback runs after this function has returned, so
  // it relies on the host still existing.
  return http::ReadBody{kEventBodyLimit, [&host](tpack::Result<std::string> body) -> Reply {
                          if (!body) return Reply::error(400, body.error().text());
                          auto event = tpack::json::Unmarshal<studio::MCPActionEvent>(*body);
                          if (!event) return Reply::error(400, event.error().text());
                          // An event without At gets the host's current time, and one without
                          // Phase is taken as "ok", before it reaches agentReported.
                          if (event->At.empty()) event->At = tpack::FormatTimestamp(host.bridgeNow());
                          if (event->Phase.empty()) event->Phase = "ok";
                          host.agentReported(*event);
                          return Reply::json(200, R"({"ok":true})");
                        }};
}

http::Action handleStudio(studio::BridgeHost& host, const http::Request& request) {
  // route sends only /studio and /focus here. /focus needs POST and brings the window forward
  // before answering; /studio needs GET.
  const bool present = request.path == "/focus";
  if (request.method != (present ? "POST" : "GET")) return Reply::error(405, "method");
  if (!tokenMatches(request, host.bridgeToken())) return Reply::error(401, "unauthorized");
  if (present) host.bridgePresent();
  studio::RunningStudio running;
  running.Address = host.bridgePageAddress();
  // With no page address the studio is reported as "window", otherwise as "web".
  running.Kind = running.Address.empty() ? "window" : "web";
  return Reply::json(200, tpack::json::Marshal(running, tpack::json::Style::kCompact).value());
}

http::Action route(studio::BridgeHost& host, const http::Request& request) {
  if (request.path == "/health") return handleMCPHealth(host, request);
  if (request.path == "/event") return handleMCPEvent(host, request);
  if (request.path == "/studio" || request.path == "/focus") return handleStudio(host, request);
  return Reply::error(404, "404 page not found");
}

tpack::Status startMCPBridge(studio::BridgeHost& host) {
  auto token = token::randomToken();
  if (!token) return tpack::Fail(token.error());
  auto server = listenLocal(kFirstPort, [&host](const http::Request& request) { return route(host, request); });
  if (!server) return tpack::Fail(server.error());

  // The port is read before the server is moved into the RunningBridge.
  const auto port = (*server)->port();
  auto running = std::make_unique<RunningBridge>(std::move(*server));
  // This reference stays valid after running is moved into the host, because the server itself
  // stays where it is, owned through the moved pointer.
  auto& serving = running->server();
  if (auto written = host.bridgeListening(std::move(running), std::move(*token), port); !written) {
    serving.shutdown(std::chrono::milliseconds(0));  // recorded, but it never serves
    return written;
  }
  // Serving begins only after bridgeListening has succeeded, so no request is answered before the
  // host holds the token it checks against.
  serving.start();
  return {};
}

void install(studio::App& app) { app.bridgeStarter = startMCPBridge; }

}  // namespace bridge
