#include "studio/app.h"

#include "studio/data_dir.h"
#include "studio/version.h"
#include "tpack/file_io.h"
#include "tpack/path.h"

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
}

void App::shutdown(shell::Context) { stopMCPBridge(); }

void App::waitUntilStarted() {
  std::unique_lock lock(startMu_);
  startedCv_.wait(lock, [&] { return started_; });
}

void App::WindowMinimise() { ctx->minimise(); }
void App::WindowToggleMaximise() { ctx->toggleMaximise(); }
void App::Quit() { ctx->quit(); }
std::string App::Version() const { return std::string(kVersion); }

std::string App::projectDir(std::string_view name) const { return tpack::JoinPath({workDir, name}); }

}  // namespace studio
