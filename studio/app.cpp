#include "studio/app.h"

#include "studio/data_dir.h"
#include "studio/slug.h"
#include "studio/version.h"
#include "studio/workspace_sweep.h"
#include "tpack/file_io.h"
#include "tpack/json.h"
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
  // After the calls are let through, so that the page's first list never waits
  // on it: the sweep takes only what nobody holds, and a call's own work is held.
  sweepAbandonedWork(workDir);
  if (followWorkspace) {
    workspaceWatcher_ = std::make_unique<WorkspaceWatcher>(workDir, [shell = ctx](const WorkspaceChange& change) {
      std::string event = change.all ? "{\"all\":true,\"packs\":[" : "{\"all\":false,\"packs\":[";
      for (std::size_t i = 0; i < change.packs.size(); ++i) {
        if (i > 0) event += ',';
        tpack::json::AppendQuoted(event, change.packs[i]);
      }
      event += "]}";
      shell->emit("workspace:changed", event);
    });
  }
}

void App::shutdown(shell::Context) {
  if (workspaceWatcher_) workspaceWatcher_->stop();
  beginShutdown();
  stopMCPBridge();
  removals_.join();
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

void App::CancelOperation() {
  const std::lock_guard lock(cancelMu_);
  cancelSource_.request_stop();
  if (!closing_) cancelSource_ = std::stop_source();
}

OperationOptions App::operationOptions() {
  OperationOptions options;
  {
    const std::lock_guard lock(cancelMu_);
    options.stop = cancelSource_.get_token();
  }
  // The workspace already holds reports to about ten a second.
  options.progress = [shell = ctx](const PackProgress& progress) {
    std::string event = "{\"op\":";
    tpack::json::AppendQuoted(event, progress.operation);
    event += ",\"pack_id\":";
    tpack::json::AppendQuoted(event, progress.packID);
    event +=
        ",\"done\":" + std::to_string(progress.done) + ",\"total\":" + std::to_string(progress.total) + ",\"file\":";
    tpack::json::AppendQuoted(event, progress.file);
    event += '}';
    shell->emit("tpack:progress", event);
  };
  return options;
}

// ---- The page's operations ----------------------------------------------------

tpack::Result<std::vector<ProjectEntry>> App::ListProjects() { return workspace().list(); }

tpack::Result<tpack::Manifest> App::LoadProject(const std::string& id) { return workspace().load(id); }

tpack::Result<tpack::Manifest> App::NewProject(const std::string& id, const std::string& name) {
  return workspace().create(id, name);
}

tpack::Result<tpack::Manifest> App::SaveProject(tpack::Manifest manifest, std::optional<tpack::Manifest> loaded) {
  return workspace().save(std::move(manifest), std::move(loaded));
}

tpack::Result<std::optional<tpack::Manifest>> App::ImportTPack() {
  auto chosen =
      ctx->openFileDialog({"Importar .tpack / .tavropack", {{"Tavro Pack", "*.tpack;*.tavropack;*.zip;*.json"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  if (chosen->empty()) return std::optional<tpack::Manifest>();
  auto manifest = workspace().importFrom(*chosen, operationOptions());
  if (!manifest) return tpack::Fail(manifest.error());
  return std::optional(std::move(*manifest));
}

tpack::Result<std::string> App::ExportTPack(const std::string& id) {
  auto core = workspace();
  // The pack's version names the suggested file.
  const auto slug = slugify(id);
  auto manifest = core.load(slug);
  if (!manifest) return tpack::Fail(manifest.error());
  auto chosen = ctx->saveFileDialogIn(
      tpack::JoinPath({core.projectDir(slug), "exports"}),
      {"Exportar .tpack", Workspace::archiveName(slug, manifest->PackVersion), {{"Tavro Pack (.tpack)", "*.tpack"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  return core.exportTo(slug, std::move(*chosen), operationOptions());
}

tpack::Result<std::string> App::SetIconFromDialog(const std::string& id) {
  // Without a slug the icon would land at the workspace's own top.
  if (slugify(id).empty()) return tpack::Fail("id vacío");
  auto chosen = ctx->openFileDialog({"Elegir icono / foto del pack", {{"Imágenes", "*.png;*.jpg;*.jpeg;*.webp"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  return workspace().setIconFrom(id, *chosen);
}

tpack::Result<std::string> App::BuildUpdaterJSON(const std::string& id, const std::string& downloadURL) {
  return workspace().writeFeed(id, downloadURL);
}

std::string App::DefaultUpdaterURL(const std::string& id) const { return tpack::DefaultFeedURL(slugify(id)); }

}  // namespace studio
