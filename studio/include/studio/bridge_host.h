// What the agent bridge may ask of the studio it serves. The bridge is handed
// this and never the App, so it reaches neither the page's operations nor the
// App's state; the App keeps the bridge's server, token and port to itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "studio/mcp_event.h"
#include "tpack/error.h"

namespace studio {

// The agent bridge's running server, as the studio holds it.
class BridgeServer {
 public:
  virtual ~BridgeServer() = default;
  // Stops serving; returns once the server no longer runs.
  virtual void stop() = 0;
};

class BridgeHost {
 public:
  // The bridge listens on `port`, guarded by `token`: the studio keeps the
  // server until it shuts down and writes studio.lock, where agents find the
  // bridge. An error means no agent can find it; the server is kept all the
  // same, so that shutdown stops it.
  virtual tpack::Status bridgeListening(std::unique_ptr<BridgeServer> server, std::string token,
                                        std::uint16_t port) = 0;
  // The token of this run's bridge; "" before bridgeListening. Fixed from then
  // on, so request handlers read it without a lock.
  virtual const std::string& bridgeToken() const = 0;
  // The workspace the bridge reports.
  virtual std::string bridgeWorkDir() const = 0;
  // The time given to an event that carries none.
  virtual std::chrono::system_clock::time_point bridgeNow() const = 0;
  // An agent's report: kept as the last action and passed on to the page.
  virtual void agentReported(const MCPActionEvent& event) = 0;
  // Where a browser reaches the studio's page, token included; "" when the
  // studio is a window. Told to another start on the same data directory.
  virtual std::string bridgePageAddress() const = 0;
  // Brings the studio's window forward, for another start on the same data
  // directory; the web host has none to bring.
  virtual void bridgePresent() = 0;

 protected:
  ~BridgeHost() = default;
};

}  // namespace studio
