/*
 * Carries one tool call's link to the client and the studio. Operation options forward workspace
 * progress to the client's control. start() posts "start" at once, while done() only stores its
 * message and pack id. report() stamps each event with the context's clock before queueing it on
 * the shared reporter. Cancellation is recognised by errc::operation_canceled.
 */
#include "tool_call.h"

#include <utility>

#include "studio/mcp_event.h"

namespace agent {

studio::OperationOptions ToolCall::operationOptions() {
  studio::OperationOptions options;
  options.stop = control_.stopToken();
  options.progress = [this](const studio::PackProgress& progress) {
    archiveTotal_ = static_cast<std::int64_t>(progress.total);
    // The final report is held back for finishProgress(), which reuses archiveTotal_. With a total
    // of 10, this reports only while done is below 10, and finishProgress sends 10 of 10. With no
    // archive it sends 1 of 1.
    if (progress.done >= progress.total) return;
    std::string message = progress.operation == "export" ? "Exportando " : "Importando ";
    if (!progress.packID.empty()) message.append(progress.packID).append(": ");
    message += progress.file;
    control_.progress(static_cast<std::int64_t>(progress.done), archiveTotal_, message);
  };
  return options;
}

void ToolCall::finishProgress(std::string_view message) {
  const auto total = archiveTotal_ > 0 ? archiveTotal_ : 1;
  control_.progress(total, total, message);
}

void ToolCall::start(std::string message, std::string packId) {
  started_ = true;
  packId_ = std::move(packId);
  report("start", std::move(message), packId_);
}

void ToolCall::done(std::string message, std::string packId) {
  doneMessage_ = std::move(message);
  // An empty id keeps the one given to start().
  if (!packId.empty()) packId_ = std::move(packId);
}

void ToolCall::report(std::string phase, std::string message, std::string packId) {
  studio::MCPActionEvent event;
  event.Tool = tool_;
  event.Phase = std::move(phase);
  event.Message = std::move(message);
  event.PackID = std::move(packId);
  event.At = tpack::FormatTimestamp(context_.clock());
  context_.reporter.post(std::move(event));
}

tpack::Error cancelledError() { return tpack::Error("cancelado", std::make_error_code(std::errc::operation_canceled)); }

bool isCancelled(const tpack::Error& error) { return error.code() == std::errc::operation_canceled; }

}  // namespace agent
