// Follows the workspace folder on disk, so that the page's list of packs shows
// what the author, a sync tool or the agent's shell did there without another
// click: pack folders that appear or go, and a pack's manifest.json written
// (in place, or a temporary file renamed over it, as every writer saves).
//
// One thread of its own per watcher, woken to stop through an eventfd. The
// kernel's inotify tells it about the workspace's top and about each pack
// folder (only its manifest.json is of interest there). Watches are a per-user
// resource shared with every other program, so the watcher takes at most
// `maxPackWatches` of them; the pack folders past that bound, or those the
// kernel refuses a watch (ENOSPC, a folder it may not read), are looked at by a
// periodic rescan instead, as is the whole workspace while its folder is
// missing or inotify cannot be had at all. Nothing is ever reported as an
// error: a watcher that sees less reports less, and the page's own actions
// still refresh the list.
//
// The temporary names of the studio's own work (an import's "_import_…"
// folder, a removal's ".removing…", a write's ".NAME.tpack-tmp-…" file) are
// never reported: only what they become when renamed into place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace studio {

// One report: the pack folders (by name) that appeared, went, or whose
// manifest changed, in name order; `all` when the watcher lost track (the
// kernel's queue overflowed, the workspace folder itself came back) and
// anything may have changed.
struct WorkspaceChange {
  bool all = false;
  std::vector<std::string> packs;
  bool operator==(const WorkspaceChange&) const = default;
};

struct WorkspaceWatchOptions {
  // A report goes out once the workspace has been quiet this long, so that a
  // burst (an import, a sync tool's batch) is one report...
  std::chrono::milliseconds settle{200};
  // ...but no later than this after the first change of the burst, so that a
  // writer that never stops still shows.
  std::chrono::milliseconds longestWait{2000};
  // How often the folders without a watch are looked at.
  std::chrono::milliseconds rescanEvery{2000};
  // Pack folders watched at most; the rest are rescanned.
  std::size_t maxPackWatches = 2048;
};

class WorkspaceWatcher {
 public:
  // Starts watching `dir` (which may not exist yet) and calls `report` on the
  // watcher's thread after each settled burst of changes; never during the
  // constructor, never after stop() has returned. What the folder holds when
  // watching starts is the baseline and is not reported.
  WorkspaceWatcher(std::string dir, std::function<void(const WorkspaceChange&)> report,
                   WorkspaceWatchOptions options = {});
  WorkspaceWatcher(const WorkspaceWatcher&) = delete;
  WorkspaceWatcher& operator=(const WorkspaceWatcher&) = delete;
  // Stops as stop() does.
  ~WorkspaceWatcher();

  // Wakes the thread and waits for it; a burst not yet reported is dropped.
  // Call it from any thread but the watcher's own (not from `report`).
  void stop();

  // How the watcher follows the workspace now: pack folders watched through
  // inotify and those rescanned. For tests and diagnostics; takes the
  // watcher's lock only briefly.
  struct Coverage {
    bool topWatched = false;
    std::size_t packsWatched = 0;
    std::size_t packsRescanned = 0;
  };
  Coverage coverage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace studio
