// studio.lock: how an agent finds the running studio's bridge.
//
// One JSON object beside the workspace, in the data directory: the process id,
// the bridge's port, its access token and when the file was written, indented
// by two spaces and with no line feed after the closing brace. Mode 0600: the
// token is a secret of the user's. One studio runs on a data directory at a
// time (single_instance.h): its start rewrites whatever file a killed studio
// left, and its shutdown removes the file only while it still holds that run's
// token, so a file someone else wrote since is never taken away.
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
