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
#include "tpack/archive.h"
#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/manifest.h"
#include "tpack/pack_lock.h"

namespace studio {

// A pack as the project list shows it: "id", "display_name", "pack_version",
// "author" and "loader", each always present. A folder whose manifest.json is
// there but cannot be read or decoded has "error" too, with the reason; its
// "id" is the folder's name and the other members are empty.
using ProjectEntry = std::map<std::string, std::string>;

// The largest picture the studio takes as a pack's icon. A launcher shows icons
// at 512 px at most, a few hundred KiB as PNG; the bound keeps a huge file, or
// one that grows while it is copied, from filling the disk.
inline constexpr std::uint64_t kMaxIconBytes = 8u << 20;

class App final : public BridgeHost {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // How the bridge is started; set by the program before the shell runs. Left
  // empty, the studio runs without a bridge.
  std::function<tpack::Status(BridgeHost&)> bridgeStarter;
  // The clock of every timestamp the studio writes.
  tpack::Clock clock = tpack::SystemClock();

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
  tpack::Result<std::vector<ProjectEntry>> ListProjects();
  tpack::Result<tpack::Manifest> LoadProject(const std::string& id);
  tpack::Result<tpack::Manifest> NewProject(const std::string& id, const std::string& name);
  // Saves the page's form. With `loaded`, the manifest the page loaded the form
  // from, what changed on disk since (another window, the agent, tpack) is kept
  // wherever the form left the loaded value as it was (manifest_merge.h);
  // without it the manifest replaces the file whole.
  tpack::Result<tpack::Manifest> SaveProject(tpack::Manifest manifest,
                                             std::optional<tpack::Manifest> loaded = std::nullopt);

  // ---- Import --------------------------------------------------------------
  // The imported manifest, or nothing when the user cancels the dialog.
  tpack::Result<std::optional<tpack::Manifest>> ImportTPack();

  // ---- Export and publishing -----------------------------------------------
  tpack::Result<std::string> ExportTPack(const std::string& id);
  // Copies the chosen picture to the pack's icon.png, its bytes as they came:
  // a regular file of at most kMaxIconBytes (a link to one is followed); a
  // fifo, a device or a folder is refused without waiting on it.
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

  // ---- Internal operations -----------------------------------------------------
  tpack::Result<tpack::Manifest> importLegacyJSONFile(const std::string& path);
  // SetIconFromDialog's work on a picture the caller has open (`picturePath`
  // names it in errors), copied from its first byte: what was checked on that
  // descriptor is what lands in the pack, whatever happens to the path meanwhile.
  tpack::Result<std::string> setIconFromFile(const std::string& id, int picture, const std::string& picturePath);

  // The pack in the folder `slug`, read to be changed: "no existe el pack
  // SLUG" when it is not there, and refused when its manifest's id names
  // another folder, since saving it would write over that folder's pack.
  tpack::Result<tpack::Manifest> loadForChange(const std::string& slug);

  // Reads the pack in the folder `slug` (loadForChange), lets `change` edit the manifest and
  // saves it as SaveProject does, all under the pack's lock (tpack/pack_lock.h),
  // so that nothing another program writes meanwhile is lost. An error of the
  // read, of `change` or of the write leaves the file as it was.
  tpack::Result<tpack::Manifest> changeProject(const std::string& slug,
                                               const std::function<tpack::Status(tpack::Manifest&)>& change);

  // Removes the folder `path` on a thread of its own, holding `owner` (its
  // ownership lock, tpack/pack_lock.h) until it is gone. Shutdown and the
  // App's end wait for every such removal.
  void removeLater(std::string path, tpack::PackLock owner);

  // Whether startup sweeps what killed imports and writes left in the
  // workspace (studio/workspace_sweep.h). A program that makes many Apps on one
  // workspace sweeps once itself.
  bool sweepOnStartup = true;

 private:
  // ---- The agent bridge's side (agent.cpp) ---------------------------------------
  tpack::Status bridgeListening(std::unique_ptr<BridgeServer> server, std::string token, std::uint16_t port) override;
  const std::string& bridgeToken() const override { return mcpToken; }
  std::string bridgeWorkDir() const override { return workDir; }
  std::chrono::system_clock::time_point bridgeNow() const override { return clock(); }
  // Keeps the event as the last action, then tells the page: "mcp:action", and
  // "mcp:refresh" with the pack id when the agent finished work on a pack.
  void agentReported(const MCPActionEvent& event) override;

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

  // A project directory: the workspace joined with a slug.
  std::string projectDir(std::string_view name) const;
  // SaveProject's rules for a manifest whose id has been checked and slugged,
  // under the pack's lock held by the caller: the default updater, then the write.
  tpack::Result<tpack::Manifest> saveLocked(tpack::Manifest manifest, const std::string& dir);
  // The cancel token of an operation that starts now. Taken first thing, so
  // that a cancel during the operation's first steps reaches it.
  std::stop_token operationStop();
  // What an export or import ("export", "import") of `packID` passes to the
  // archive layer: its cancel token, and progress sent to the page as
  // "tpack:progress" events.
  tpack::ArchiveOptions archiveOptions(std::string_view operation, std::string packID, std::stop_token stop);

  // Cancelling stops this source and puts a fresh one in its place, so each
  // operation holds the token of the source current when it began.
  std::mutex cancelMu_;  // guards cancelSource_ and closing_
  std::stop_source cancelSource_;
  bool closing_ = false;  // from beginShutdown on, the source stays stopped

  // Removals running in the background, each with its "finished" flag.
  std::mutex removalsMu_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> removals_;
  void joinRemovals(bool finishedOnly);

  std::mutex startMu_;
  std::condition_variable startedCv_;
  bool started_ = false;
};

}  // namespace studio
