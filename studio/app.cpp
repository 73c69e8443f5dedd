/*
 * Runs the App's lifecycle and the page's pack operations. startup records the shell, prepares the
 * workspace and the MCP bridge, then opens the gate that waitUntilStarted waits on, sweeps
 * abandoned work and may start a watcher. Operations take their stop token and progress callback
 * from operationOptions; CancelOperation fires that token and renews it until beginShutdown. An
 * import that hits taken ids parks its path under a random handle, and ImportTPackAs later
 * finishes or drops it. shutdown stops the watcher, cancels, stops the bridge and joins removals_.
 */
#include "studio/app.h"

#include <algorithm>

#include "studio/data_dir.h"
#include "studio/slug.h"
#include "studio/version.h"
#include "studio/workspace_sweep.h"
#include "token/random_token.h"
#include "tpack/file_io.h"
#include "tpack/json.h"
#include "tpack/path.h"

namespace studio {

void App::startup(shell::Context context) {
  // ctx is set first, because the bridge and the error log below reach the shell through it.
  ctx = context;
  workDir = tpack::JoinPath({dataDir(), "workspace"});
  // A workspace that cannot be made shows up in the operations that use it.
  (void)tpack::MakeDirs(workDir);
  // A bridge that fails to start is only logged, and the studio runs on without it.
  if (auto started = startMCPBridge(); !started) ctx->logError("MCP bridge: " + started.error().text());

  {
    // Bound calls go ahead from here on: nothing startup wrote changes again.
    const std::lock_guard lock(startMu_);
    started_ = true;
  }
  // This wakes every caller parked in waitUntilStarted; started_ was already set under the lock.
  startedCv_.notify_all();
  // After the calls are let through, so that the page's first list never waits
  // on it: the sweep takes only what nobody holds, and a call's own work is held.
  sweepAbandonedWork(workDir);
  if (followWorkspace) {
    // The callback captures the shell pointer, not this. For all=false and packs a,b it emits
    // {"all":false,"packs":["a","b"]}.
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
  // The order is: watcher, then cancelling running operations, then the bridge and its lock file,
  // and last the wait on removals_.
  if (workspaceWatcher_) workspaceWatcher_->stop();
  beginShutdown();
  stopMCPBridge();
  removals_.join();
}

void App::beginShutdown() {
  const std::lock_guard lock(cancelMu_);
  // closing_ is set under the same lock as the stop, so CancelOperation can no longer swap in a
  // fresh source, and every token handed out afterwards is already stopped.
  closing_ = true;
  cancelSource_.request_stop();
}

void App::waitUntilStarted() {
  std::unique_lock lock(startMu_);
  // Returns at once once startup has set started_.
  startedCv_.wait(lock, [&] { return started_; });
}

// These forward to the shell, so they need startup to have set ctx.
void App::WindowMinimise() { ctx->minimise(); }
void App::WindowToggleMaximise() { ctx->toggleMaximise(); }
void App::Quit() { ctx->quit(); }
std::string App::Version() const { return std::string(kVersion); }

void App::CancelOperation() {
  const std::lock_guard lock(cancelMu_);
  cancelSource_.request_stop();
  // After a cancel, a new source lets later operations start uncancelled; while closing, the
  // stopped source stays in place.
  if (!closing_) cancelSource_ = std::stop_source();
}

OperationOptions App::operationOptions() {
  OperationOptions options;
  {
    const std::lock_guard lock(cancelMu_);
    // Each operation keeps the token it got here, and a later CancelOperation still stops it.
    options.stop = cancelSource_.get_token();
  }
  // The workspace already holds reports to about ten a second.
  options.progress = [shell = ctx](const PackProgress& progress) {
    // For pack p exporting file f as 3 of 10, this gives
    // {"op":"export","pack_id":"p","done":3,"total":10,"file":"f"}.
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

namespace {

// The page's question when an import finds ids taken.
struct ImportQuestion {
  std::string pending;
  std::vector<std::string> existing;
};

struct ImportedPacks {
  std::vector<tpack::Manifest> imported;
};

tpack::Result<ImportMode> importMode(std::string_view mode) {
  if (mode == "ask") return ImportMode::kAsk;
  if (mode == "replace") return ImportMode::kReplace;
  if (mode == "copy") return ImportMode::kCopy;
  // Any other word is an error that names it.
  return tpack::Fail("modo de importación desconocido: " + std::string(mode));
}

template <class T>
tpack::Result<tpack::json::RawJSON> asRawJSON(const T& value) {
  auto text = tpack::json::Marshal(value, tpack::json::Style::kCompact);
  if (!text) return tpack::Fail(text.error());
  return tpack::json::RawJSON(std::move(*text));
}

}  // namespace
}  // namespace studio

template <>
struct tpack::json::Schema<studio::ImportQuestion> {
  static constexpr auto members = std::tuple{field("pending", &studio::ImportQuestion::pending),
                                             field("existing", &studio::ImportQuestion::existing)};
};

template <>
struct tpack::json::Schema<studio::ImportedPacks> {
  static constexpr auto members = std::tuple{field("imported", &studio::ImportedPacks::imported)};
};

namespace studio {

tpack::Result<tpack::json::RawJSON> App::ImportTPack(std::optional<std::string> mode) {
  // The mode is checked before the dialog opens, so an unknown word fails without asking; a
  // cancelled dialog returns a default RawJSON.
  auto chosenMode = importMode(mode.value_or("ask"));
  if (!chosenMode) return tpack::Fail(chosenMode.error());
  auto chosen =
      ctx->openFileDialog({"Importar .tpack / .tavropack", {{"Tavro Pack", "*.tpack;*.tavropack;*.zip;*.json"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  if (chosen->empty()) return tpack::json::RawJSON();
  return importChosen(*chosen, *chosenMode);
}

tpack::Result<tpack::json::RawJSON> App::ImportTPackAs(const std::string& pending, const std::string& mode) {
  std::optional<ImportMode> chosenMode;
  if (mode != "cancel") {
    auto known = importMode(mode);
    // Only replace or copy can answer a question; ask would only ask again.
    if (!known || *known == ImportMode::kAsk) return tpack::Fail("modo de importación desconocido: " + mode);
    chosenMode = *known;
  }
  std::string path;
  {
    const std::lock_guard lock(pendingMu_);
    const auto found = std::find_if(pendingImports_.begin(), pendingImports_.end(),
                                    [&](const auto& entry) { return entry.first == pending; });
    // The handle is consumed even on cancel, so each one answers once; an unknown or evicted
    // handle fails with a hint to choose again.
    if (found == pendingImports_.end())
      return tpack::Fail("esa importación ya no está pendiente; elegí el archivo de nuevo");
    path = std::move(found->second);
    pendingImports_.erase(found);
  }
  if (!chosenMode) return tpack::json::RawJSON();
  return importChosen(path, *chosenMode);
}

tpack::Result<tpack::json::RawJSON> App::importChosen(const std::string& path, ImportMode mode) {
  // The import runs with the current stop token and progress reporting.
  auto outcome = workspace().importFrom(path, operationOptions(), mode);
  if (!outcome) return tpack::Fail(outcome.error());
  if (!outcome->existing.empty()) {
    auto handle = token::randomToken();
    if (!handle) return tpack::Fail(handle.error());
    {
      const std::lock_guard lock(pendingMu_);
      // At most kMaxPendingImports handles are kept, and the oldest goes first; answering an
      // evicted one gets the not-pending error.
      if (pendingImports_.size() >= kMaxPendingImports) pendingImports_.erase(pendingImports_.begin());
      pendingImports_.emplace_back(*handle, path);
    }
    // A bundle may have brought some packs before another took an id: the
    // answer imports the file again, each pack by the user's choice.
    return asRawJSON(ImportQuestion{std::move(*handle), std::move(outcome->existing)});
  }
  // A single pack returns its manifest bare; otherwise the packs come wrapped as
  // {"imported":[...]}.
  if (outcome->packs.size() == 1) return asRawJSON(outcome->packs.front());
  return asRawJSON(ImportedPacks{std::move(outcome->packs)});
}

tpack::Result<std::string> App::ExportTPack(const std::string& id) {
  auto core = workspace();
  // The pack's version names the suggested file.
  const auto slug = slugify(id);
  // The pack is loaded by its slug, so the manifest, the exports folder and the archive name all
  // use the same name.
  auto manifest = core.load(slug);
  if (!manifest) return tpack::Fail(manifest.error());
  auto chosen = ctx->saveFileDialogIn(
      tpack::JoinPath({core.projectDir(slug), "exports"}),
      {"Exportar .tpack", Workspace::archiveName(slug, manifest->PackVersion), {{"Tavro Pack (.tpack)", "*.tpack"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  // An empty path means the user cancelled, and nothing is exported.
  if (chosen->empty()) return std::string();
  return core.exportTo(slug, std::move(*chosen), operationOptions());
}

tpack::Result<std::string> App::SetIconFromDialog(const std::string& id) {
  // Without a slug the icon would land at the workspace's own top.
  if (slugify(id).empty()) return tpack::Fail("id vacío");
  auto chosen = ctx->openFileDialog({"Elegir icono / foto del pack", {{"Imágenes", "*.png;*.jpg;*.jpeg;*.webp"}}});
  if (!chosen) return tpack::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  // The raw id is passed here; the check above only rules out ids whose slug is empty.
  return workspace().setIconFrom(id, *chosen);
}

tpack::Result<std::string> App::BuildUpdaterJSON(const std::string& id, const std::string& downloadURL) {
  return workspace().writeFeed(id, downloadURL);
}

// The feed address uses the slugified id, as export does.
std::string App::DefaultUpdaterURL(const std::string& id) const { return tpack::DefaultFeedURL(slugify(id)); }

}  // namespace studio
