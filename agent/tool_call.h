// One call of a tool, as its handler sees it: the workspace to work on, the
// client's cancel and progress, the pack's turn, and the reports to the studio.
//
// Reporting: a tool that changes a pack says start() before the change and
// done() after it; the call then posts "start", and "ok" with the pack's id
// (the studio reloads the pack) or "error" with the error's text. A reading
// tool says only done(): one "ok" without a pack id. Messages are short
// Spanish lines: "Añadido JEI a mi-pack".
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/studio_reporter.h"
#include "agent/tools.h"
#include "pack_turns.h"
#include "studio/workspace.h"
#include "tpack/clock.h"
#include "tpack/error.h"

namespace agent {

// What every call of one Tools shares.
struct ToolContext {
  studio::Workspace workspace;
  StudioReporter& reporter;
  tpack::Clock clock;
  PackTurns& turns;
};

class ToolCall {
 public:
  ToolCall(const ToolContext& context, std::string_view tool, CallControl& control)
      : context_(context), tool_(tool), control_(control) {}

  const studio::Workspace& workspace() const { return context_.workspace; }
  bool cancelled() const { return control_.cancelled(); }

  // Holds off the agent's other calls on the pack until this one ends.
  void takeTurn(const std::string& slug) { turn_ = context_.turns.take(slug); }

  // What an export or import passes to the workspace: the client's cancel,
  // and progress reported to the client with the file at work. The last
  // report (all done) is held back for finishProgress: the tool still has
  // work after the workspace's.
  studio::OperationOptions operationOptions();
  // The last progress report of an export or import: everything of the
  // archive's total (1 when there was no archive, as for a legacy JSON import).
  void finishProgress(std::string_view message);

  void start(std::string message, std::string packId);
  // The "ok" message, posted once the tool has succeeded.
  void done(std::string message, std::string packId = {});
  void report(std::string phase, std::string message, std::string packId);

  bool started() const { return started_; }
  const std::string& packId() const { return packId_; }
  const std::string& doneMessage() const { return doneMessage_; }

 private:
  const ToolContext& context_;
  std::string tool_;
  CallControl& control_;
  PackTurns::Turn turn_;
  std::int64_t archiveTotal_ = 0;  // the operation's thread only
  bool started_ = false;
  std::string packId_;
  std::string doneMessage_;
};

// A handler's way of saying it stopped because the call was cancelled.
tpack::Error cancelledError();
bool isCancelled(const tpack::Error& error);

}  // namespace agent
