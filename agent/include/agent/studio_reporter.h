// Tells a running studio what the agent does, through the studio's bridge: each
// event is POSTed to /event (docs/agent-bridge.md), so the studio's status bar
// follows the agent and the studio reloads a pack the agent finished with.
//
// Reporting never holds up a tool: post() queues the event and returns, and one
// thread of the reporter's own sends the queue in order. studio.lock is read
// afresh for every event (a studio may start or stop at any time), in the data
// directory the studio itself uses. Each send has kReportDeadline for all of
// it: reading the lock file, connecting, writing, and the reply.
//
// No lock file, a refused connection, a 401 or a silent studio drop the event.
// Such a failure is one line through `log`, written when the reason differs
// from the last one (not once per event); the token is never part of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "studio/mcp_event.h"
#include "tpack/error.h"

namespace agent {

inline constexpr std::chrono::milliseconds kReportDeadline{500};

// One POST /event to the studio named by the lock file at `lockPath`, all of it
// within `deadline`. An error says why nothing was reported, in Spanish.
tpack::Status postEvent(const std::string& lockPath, const studio::MCPActionEvent& event,
                        std::chrono::steady_clock::time_point deadline);

class StudioReporter {
 public:
  using Log = std::function<void(std::string_view line)>;

  // `lockPath` gives the lock file's path at each send.
  StudioReporter(std::function<std::string()> lockPath, Log log);
  ~StudioReporter();
  StudioReporter(const StudioReporter&) = delete;
  StudioReporter& operator=(const StudioReporter&) = delete;

  // Queues the event; returns at once.
  void post(studio::MCPActionEvent event);
  // Sends what is queued for at most `budget` more, then stops the thread;
  // events still queued then are dropped. Later posts are dropped too.
  void close(std::chrono::milliseconds budget = std::chrono::milliseconds(1000));

 private:
  void run();
  void noteOutcome(const tpack::Status& outcome);

  std::function<std::string()> lockPath_;
  Log log_;
  std::mutex mu_;  // guards queue_, closing_, drainUntil_, lastFailure_
  std::condition_variable wake_;
  std::deque<studio::MCPActionEvent> queue_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point drainUntil_;
  std::string lastFailure_;  // "" while reports go through
  std::thread thread_;  // started with the first event
};

}  // namespace agent
