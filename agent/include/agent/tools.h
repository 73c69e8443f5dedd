// The agent's tools: what an assistant may do to the studio's packs, each one a
// name, a JSON Schema for its arguments and one for its result, and a handler
// built on the studio's own core (the App and the tpack library), so a pack the
// agent writes is byte for byte what the studio would write.
//
// Every call runs in the caller's thread; calls may run at the same time. Calls
// that change the same pack take turns (a read-modify-write each); the studio,
// writing the same files, is not coordinated with: the last writer wins, as
// between the studio and any agent.
//
// Reporting: a tool that changes a pack posts "start" before the change and
// "ok" with the pack's id after it (the studio then reloads the pack), or
// "error" with the error's text; a reading tool posts one "ok" without a pack
// id. Messages are short Spanish lines: "Añadido JEI a mi-pack".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json_value.h"
#include "agent/studio_reporter.h"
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

class Tools {
 public:
  Tools(StudioReporter& reporter, tpack::Clock clock = tpack::SystemClock());
  ~Tools();

  // The "tools" array of tools/list, compact JSON; made once.
  const std::string& listJson() const { return listJson_; }
  bool has(std::string_view name) const;
  // Runs the tool `name` (which has() knows) with `arguments` (an object).
  ToolResult call(std::string_view name, const Json& arguments, CallControl& control);

  struct Definition;
  class Call;

 private:
  std::shared_ptr<std::mutex> packLock(const std::string& slug);

  StudioReporter& reporter_;
  tpack::Clock clock_;
  std::vector<Definition> definitions_;
  std::vector<Json> inputs_;  // each definition's input schema, parsed once
  std::string listJson_;
  std::mutex locksMu_;  // guards packLocks_
  std::map<std::string, std::weak_ptr<std::mutex>> packLocks_;
};

}  // namespace agent
