#include "studio/app.h"

#include "studio/data_dir.h"
#include "studio/version.h"
#include "studio/workspace_sweep.h"
#include "tpack/file_io.h"
#include "tpack/json.h"
#include "tpack/path.h"
#include "tree_walk.h"

namespace studio {

void App::startup(shell::Context context) {
  ctx = context;
  workDir = tpack::JoinPath({dataDir(), "workspace"});
  // A workspace that cannot be made shows up in the operations that use it.
  (void)tpack::MakeDirs(workDir);
  if (auto started = startMCPBridge(); !started) ctx->logError("MCP bridge: " + started.error().text());

  {
    // Bound calls go ahead from here on: nothing startup wrote changes again.
    const std::lock_guard lock(startMu_);
    started_ = true;
  }
  startedCv_.notify_all();
  // After the calls are let through, so that the page's first list never waits
  // on it: the sweep takes only what nobody holds, and a call's own work is held.
  if (sweepOnStartup) sweepAbandonedWork(workDir);
}

void App::shutdown(shell::Context) {
  beginShutdown();
  stopMCPBridge();
  joinRemovals(/*finishedOnly=*/false);
}

App::~App() { joinRemovals(/*finishedOnly=*/false); }

void App::removeLater(std::string path, tpack::PackLock owner) {
  joinRemovals(/*finishedOnly=*/true);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread removal([path = std::move(path), owner = std::move(owner), finished]() mutable {
    // A second pass takes what a writer racing the first may have added.
    for (int pass = 0; pass < 2 && !removeTree(path); ++pass) {
    }
    owner.release();
    *finished = true;
  });
  const std::lock_guard lock(removalsMu_);
  removals_.emplace_back(std::move(removal), std::move(finished));
}

void App::joinRemovals(bool finishedOnly) {
  std::vector<std::thread> done;
  {
    const std::lock_guard lock(removalsMu_);
    std::erase_if(removals_, [&](auto& removal) {
      if (finishedOnly && !*removal.second) return false;
      done.push_back(std::move(removal.first));
      return true;
    });
  }
  for (auto& thread : done) thread.join();
}

void App::beginShutdown() {
  const std::lock_guard lock(cancelMu_);
  closing_ = true;
  cancelSource_.request_stop();
}

void App::waitUntilStarted() {
  std::unique_lock lock(startMu_);
  startedCv_.wait(lock, [&] { return started_; });
}

void App::WindowMinimise() { ctx->minimise(); }
void App::WindowToggleMaximise() { ctx->toggleMaximise(); }
void App::Quit() { ctx->quit(); }
std::string App::Version() const { return std::string(kVersion); }

std::string App::projectDir(std::string_view name) const { return tpack::JoinPath({workDir, name}); }

void App::CancelOperation() {
  const std::lock_guard lock(cancelMu_);
  cancelSource_.request_stop();
  if (!closing_) cancelSource_ = std::stop_source();
}

std::stop_token App::operationStop() {
  const std::lock_guard lock(cancelMu_);
  return cancelSource_.get_token();
}

tpack::ArchiveOptions App::archiveOptions(std::string_view operation, std::string packID, std::stop_token stop) {
  tpack::ArchiveOptions options;
  options.stop = std::move(stop);
  // The archive layer already holds reports to about ten a second.
  options.progress = [shell = ctx, operation = std::string(operation),
                      packID = std::move(packID)](const tpack::ArchiveProgress& progress) {
    std::string event = "{\"op\":";
    tpack::json::AppendQuoted(event, operation);
    event += ",\"pack_id\":";
    tpack::json::AppendQuoted(event, packID);
    event +=
        ",\"done\":" + std::to_string(progress.done) + ",\"total\":" + std::to_string(progress.total) + ",\"file\":";
    tpack::json::AppendQuoted(event, progress.file);
    event += '}';
    shell->emit("tpack:progress", event);
  };
  return options;
}

}  // namespace studio
