// The agent bridge: a loopback HTTP server through which an agent working on
// the same workspace checks that the studio runs (GET /health) and reports each
// action it takes (POST /event). The agent finds it through studio.lock.
// Another start of the studio on the same data directory finds it there too,
// and asks which studio runs (GET /studio) or has its window brought forward
// (POST /focus): both answer the shell's kind and the web host's address.
//
// Every request must carry the run's token in X-Tavromodpack-Token, compared in
// constant time. The method is checked before the token, the token before the
// body. Replies are the plain-text error replies of the HTTP layer, or compact
// JSON followed by a line feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/server.h"
#include "studio/app.h"
#include "tpack/error.h"

namespace bridge {

inline constexpr std::uint16_t kFirstPort = 18764;
inline constexpr int kPortCount = 8;
inline constexpr std::size_t kEventBodyLimit = 1024 * 1024;

// A server listening on the first free port of firstPort .. firstPort + 7, tried
// in order; else "no hay puerto local para MCP: %w" wrapping the last error.
tpack::Result<std::unique_ptr<http::Server>> listenLocal(std::uint16_t firstPort, http::Handler handler);

// The two endpoints, as plain functions of the request.
http::Action handleMCPHealth(studio::BridgeHost& host, const http::Request& request);
http::Action handleMCPEvent(studio::BridgeHost& host, const http::Request& request);
// GET /studio and POST /focus, by the request's path.
http::Action handleStudio(studio::BridgeHost& host, const http::Request& request);
// Routes by exact path; anything else is 404 "404 page not found".
http::Action route(studio::BridgeHost& host, const http::Request& request);

// Token, port, server, lock file, serving: what the studio's startMCPBridge runs.
tpack::Status startMCPBridge(studio::BridgeHost& host);

// Makes the App start the bridge at startup.
void install(studio::App& app);

}  // namespace bridge
