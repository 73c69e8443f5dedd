// The agent's tools: what an assistant may do to the studio's packs, each one a
// name, a JSON Schema for its arguments and one for its result, and a handler
// on the studio's own core (studio/workspace.h and the tpack library), so a
// pack the agent writes is byte for byte what the studio would write.
//
// Every call runs in the caller's thread; calls may run at the same time.
// Calls on the same pack take turns; every write of a pack holds its lock,
// which the studio and tpack take too, so no program's edit is lost.
//
// Reporting: each call tells the studio what it did (tool_call.h).
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json_value.h"
#include "agent/studio_reporter.h"
#include "studio/workspace.h"
#include "tpack/clock.h"

namespace agent {

// What a running call may ask of the protocol: whether the client cancelled
// it, and a progress report (dropped when the client asked for none).
class CallControl {
 public:
  // Stopped when the client cancels the call. Callbacks registered on it run
  // on the protocol's reading thread, at the moment the cancel is read.
  virtual std::stop_token stopToken() const = 0;
  bool cancelled() const { return stopToken().stop_requested(); }
  // Called on the call's own thread; reports that do not rise are dropped.
  virtual void progress(std::int64_t done, std::int64_t total, std::string_view message) = 0;

 protected:
  ~CallControl() = default;
};

// A tool's outcome: its result object as compact JSON, or one Spanish line
// when it failed, or neither when it stopped because the call was cancelled.
struct ToolResult {
  std::string json;
  std::string error;
  bool cancelled = false;
};

struct ToolEntry;
class PackTurns;

class Tools {
 public:
  // The tools on the packs of the workspace folder `workDir`.
  Tools(StudioReporter& reporter, std::string workDir, tpack::Clock clock = tpack::SystemClock());
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The "tools" array of tools/list, compact JSON; made once.
  const std::string& listJson() const { return listJson_; }
  bool has(std::string_view name) const;
  // Runs the tool `name` (which has() knows) with `arguments` (an object).
  ToolResult call(std::string_view name, const Json& arguments, CallControl& control);

 private:
  StudioReporter& reporter_;
  tpack::Clock clock_;
  // The folders of cancelled imports go in the background; waited for at the end.
  studio::BackgroundRemovals removals_;
  std::unique_ptr<PackTurns> turns_;
  std::string workDir_;
  std::vector<ToolEntry> entries_;
  std::string listJson_;
};

}  // namespace agent
