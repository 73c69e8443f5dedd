// One report of the agent's work, as the bridge takes it and the page shows it.
#pragma once

#include <string>

#include "tpack/json.h"

namespace studio {

struct MCPActionEvent {
  std::string Tool;
  std::string Phase;  // "start", "ok", "refresh", "error", or any other text
  std::string Message;
  std::string PackID;
  std::string Detail;  // left out of the JSON when empty
  std::string At;
  friend bool operator==(const MCPActionEvent&, const MCPActionEvent&) = default;
};

}  // namespace studio

template <>
struct tpack::json::Schema<studio::MCPActionEvent> {
  using E = studio::MCPActionEvent;
  static constexpr auto members = std::tuple{
      field("tool", &E::Tool),
      field("phase", &E::Phase),
      field("message", &E::Message),
      field("pack_id", &E::PackID),
      field("detail", &E::Detail, Omit::kWhenEmpty),
      field("at", &E::At),
  };
};
