// studio.lock: how an agent finds the running studio's bridge.
//
// One JSON object beside the workspace, in the data directory: the process id,
// the bridge's port, its access token and when the file was written, indented
// by two spaces and with no line feed after the closing brace. Mode 0600: the
// token is a secret of the user's. Every start rewrites it; a shutdown removes
// it only while it still holds that run's token, so the studio that started
// last stays findable when an earlier one quits.
#pragma once

#include <cstdint>
#include <string>

#include "tpack/json.h"

namespace studio {

struct mcpLockFile {
  std::int64_t PID = 0;
  std::int64_t Port = 0;
  std::string Token;
  std::string StartedAt;
};

}  // namespace studio

template <>
struct tpack::json::Schema<studio::mcpLockFile> {
  using L = studio::mcpLockFile;
  static constexpr auto members = std::tuple{field("pid", &L::PID), field("port", &L::Port), field("token", &L::Token),
                                             field("started_at", &L::StartedAt)};
};
