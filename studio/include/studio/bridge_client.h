// Requests to a running studio's bridge, made from outside it: the agent's
// reports and another start of the studio on the same data directory.
//
// The studio is found through its studio.lock (lock_file.h); each request goes
// to 127.0.0.1 on the file's port with the file's token, asks for the
// connection to close after the reply, and has one deadline for all of it.
// Errors are one line in Spanish that names the studio by its address, never
// by its token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "studio/lock_file.h"
#include "tpack/error.h"
#include "tpack/json.h"

namespace studio {

// The studio's port and token from the lock file at `lockPath`; "no hay
// ningún studio abierto (no existe …)" when there is none.
tpack::Result<mcpLockFile> readStudioLock(const std::string& lockPath);

struct BridgeReply {
  int status = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  std::string body;
};

// The largest reply read whole; a longer one is an error. The bridge's own
// replies are a few hundred bytes.
inline constexpr std::size_t kBridgeReplyLimit = 64 * 1024;

// One request to the bridge named by `lock`; the reply whatever its status.
tpack::Result<BridgeReply> requestBridge(const mcpLockFile& lock, std::string_view method, std::string_view path,
                                         std::string_view body, std::chrono::steady_clock::time_point deadline);

// What the bridge tells another start of the studio (GET /studio, POST
// /focus): which shell runs it, and where a browser reaches the web host.
struct RunningStudio {
  std::string Address;  // the web host's page address with its token; "" for a window
  std::string Kind;  // "window" or "web"
  bool OK = true;
};

}  // namespace studio

template <>
struct tpack::json::Schema<studio::RunningStudio> {
  using R = studio::RunningStudio;
  static constexpr auto members =
      std::tuple{field("address", &R::Address), field("kind", &R::Kind), field("ok", &R::OK)};
};
