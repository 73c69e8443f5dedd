// The studio's application object: one per process, everything the page can ask
// of the studio, independent of any window.
//
// The shell calls startup once (on a thread of its own, while the page loads)
// and shutdown once after the window has closed. Between the two, the page calls
// the upper-camel-case operations through the binding table (studio/bindings.h), each
// call on a thread of its own; they keep nothing between calls, since the
// workspace on disk is the only model, shared with the agent.
//
// Threads: ctx, workDir, mcpToken and mcpPort are written once by startup and
// read without a lock afterwards (the binding layer holds every call until
// startup has returned). mcpMu guards mcpLast and nothing else.
//
// The agent bridge sees the App only as its BridgeHost (bridge_host.h).
//
// Errors are one line of text: the studio's own in Spanish ("id vacío", "falta
// id"), the file system's, the archive's and the JSON reader's as they come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "studio/bridge_host.h"
#include "studio/mcp_event.h"
#include "studio/workspace.h"
#include "studio/workspace_watch.h"
#include "tpack/archive.h"
#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/json.h"
#include "tpack/manifest.h"
#include "tpack/pack_lock.h"

namespace studio {

class App final : public BridgeHost {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // How the bridge is started; set by the program before the shell runs. Left
  // empty, the studio runs without a bridge.
  std::function<tpack::Status(BridgeHost&)> bridgeStarter;
  // The clock of every timestamp the studio writes.
  tpack::Clock clock = tpack::SystemClock();
  // Whether startup begins to follow the workspace on disk, telling the page
  // "workspace:changed" with {"all": bool, "packs": [folder names]} after each
  // settled burst of changes (studio/workspace_watch.h). The programs turn it
  // on; tests that count the page's events leave it off.
  bool followWorkspace = false;

  // ---- Lifecycle, called by the shell -------------------------------------
  void startup(shell::Context context);
  void shutdown(shell::Context context);
  // Holds the caller until startup has stored ctx and workDir.
  void waitUntilStarted();
  // The studio is about to shut down: every export and import running now is
  // cancelled, and every one started from now on fails at once with
  // "cancelado". The shell calls it before it waits for the calls still
  // running; shutdown calls it too.
  void beginShutdown();

  // ---- Window and process -------------------------------------------------
  std::string WorkDir() const { return workDir; }
  void WindowMinimise();
  void WindowToggleMaximise();
  void Quit();
  std::string Version() const;

  // ---- Project service ----------------------------------------------------
  // The page's operations: each asks the shell what it needs (a file, through
  // its dialog) and hands plain data to the workspace (studio/workspace.h),
  // the core that the agent's tools call too.
  tpack::Result<std::vector<ProjectEntry>> ListProjects();
  tpack::Result<tpack::Manifest> LoadProject(const std::string& id);
  tpack::Result<tpack::Manifest> NewProject(const std::string& id, const std::string& name);
  // Saves the page's form. With `loaded`, the manifest the page loaded the form
  // from, what changed on disk since is kept (Workspace::save); without it the
  // manifest replaces the file whole.
  tpack::Result<tpack::Manifest> SaveProject(tpack::Manifest manifest,
                                             std::optional<tpack::Manifest> loaded = std::nullopt);

  // ---- Import --------------------------------------------------------------
  // Asks the dialog for a file and imports it (Workspace::importFrom). `mode`
  // says what to do with a pack whose id is taken: "replace", "copy", or
  // "ask" (also when left out). The answer, as JSON:
  //   null                                   the dialog was cancelled
  //   the manifest                           one pack was imported
  //   {"imported": [manifest, …]}            a bundle's packs were imported
  //   {"pending": HANDLE, "existing": [id…]} nothing was imported: the ids are
  //                                          taken, and ImportTPackAs(HANDLE, …)
  //                                          imports the same file once the
  //                                          user has chosen
  tpack::Result<tpack::json::RawJSON> ImportTPack(std::optional<std::string> mode = std::nullopt);
  // Imports the file a pending answer of ImportTPack holds, with `mode`
  // "replace" or "copy", and answers as ImportTPack does; "cancel" forgets it
  // and answers null. A handle serves once: the page names a chosen file
  // only by it, never by a path of its own.
  tpack::Result<tpack::json::RawJSON> ImportTPackAs(const std::string& pending, const std::string& mode);
  // The import behind both, of a file the shell has chosen (through its dialog
  // or an upload of its own).
  tpack::Result<tpack::json::RawJSON> importChosen(const std::string& path, ImportMode mode);

  // ---- Export and publishing -----------------------------------------------
  // The archive's path, or "" when the user cancels the dialog.
  tpack::Result<std::string> ExportTPack(const std::string& id);
  // The icon's path (Workspace::setIconFrom), or "" when the user cancels.
  tpack::Result<std::string> SetIconFromDialog(const std::string& id);
  tpack::Result<std::string> BuildUpdaterJSON(const std::string& id, const std::string& downloadURL);
  std::string DefaultUpdaterURL(const std::string& id) const;

  // Stops every export and import running now; each then fails with
  // "cancelado". Those started afterwards run normally, unless the studio is
  // shutting down.
  void CancelOperation();

  // ---- Agent ------------------------------------------------------------------
  MCPActionEvent LastMCPAction();
  std::string MCPConnectedHint() const;

  // ---- State (names as the rest of the studio knows them) --------------------
  shell::Context ctx = nullptr;
  std::string workDir;

  // ---- The core ------------------------------------------------------------------
  // The workspace the page's operations work on: workDir, with this App's clock
  // and its background removals.
  Workspace workspace() { return Workspace(workDir, clock, &removals_); }

 private:
  // ---- The agent bridge's side (agent.cpp) ---------------------------------------
  tpack::Status bridgeListening(std::unique_ptr<BridgeServer> server, std::string token, std::uint16_t port) override;
  const std::string& bridgeToken() const override { return mcpToken; }
  std::string bridgeWorkDir() const override { return workDir; }
  std::chrono::system_clock::time_point bridgeNow() const override { return clock(); }
  // Keeps the event as the last action, then tells the page: "mcp:action", and
  // "mcp:refresh" with the pack id when the agent finished work on a pack.
  void agentReported(const MCPActionEvent& event) override;
  std::string bridgePageAddress() const override;
  void bridgePresent() override;

  tpack::Status startMCPBridge();
  void stopMCPBridge();
  // The data directory (resolved afresh) joined with "studio.lock".
  std::string lockPath() const;
  // Writes studio.lock for this run's port and token, mode 0600.
  tpack::Status writeLock();
  // Removes studio.lock when it still holds this run's token (compared in
  // constant time); any other studio's file stays.
  void removeOwnLock();

  std::unique_ptr<BridgeServer> mcpServer;
  std::string mcpToken;  // 48 lowercase hex digits while the bridge runs
  std::uint16_t mcpPort = 0;
  std::mutex mcpMu;  // guards mcpLast
  MCPActionEvent mcpLast;

  // What an export or import passes to the workspace: the cancel token of an
  // operation that starts now (taken first thing, so that a cancel during its
  // first steps reaches it), and progress sent to the page as "tpack:progress"
  // events.
  OperationOptions operationOptions();

  // Cancelling stops this source and puts a fresh one in its place, so each
  // operation holds the token of the source current when it began.
  std::mutex cancelMu_;  // guards cancelSource_ and closing_
  std::stop_source cancelSource_;
  bool closing_ = false;  // from beginShutdown on, the source stays stopped

  // Set by startup when followWorkspace is on; stopped first thing at
  // shutdown, so that it never emits to a shell on its way out.
  std::unique_ptr<WorkspaceWatcher> workspaceWatcher_;

  // The folders of cancelled imports, removed in the background; waited for
  // at shutdown and at the App's end.
  BackgroundRemovals removals_;

  // Files chosen for imports that wait for the user's answer, by handle
  // (random, 48 hex digits); the oldest go once there are kMaxPendingImports,
  // since a page may leave a question unanswered.
  static constexpr std::size_t kMaxPendingImports = 8;
  std::mutex pendingMu_;  // guards pendingImports_
  std::vector<std::pair<std::string, std::string>> pendingImports_;  // handle, path; oldest first

  std::mutex startMu_;
  std::condition_variable startedCv_;
  bool started_ = false;
};

}  // namespace studio
