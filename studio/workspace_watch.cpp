#include "studio/workspace_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "studio/workspace_sweep.h"
#include "tpack/file_io.h"
#include "tpack/path.h"
#include "tpack/unique_fd.h"

namespace studio {

namespace {

using Clock = std::chrono::steady_clock;

// The top: folders coming and going under any name, and the folder itself
// going away (removed, or renamed so that the watch would follow it elsewhere).
constexpr std::uint32_t kTopMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A pack folder: its manifest written in place, renamed over, linked, removed,
// or its permissions changed (a manifest nobody may read is listed as broken).
// A pack folder that is a link is no pack (the list skips it), so none is
// followed.
constexpr std::uint32_t kPackMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr std::string_view kManifestName = "manifest.json";

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a rescan compares of a manifest it cannot watch: any write, rename over
// or removal changes one of these.
struct ManifestStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const ManifestStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

ManifestStamp stampOf(const std::string& manifestPath) {
  struct stat st {};
  if (::lstat(manifestPath.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

struct WorkspaceWatcher::Impl {
  Impl(std::string folder, std::function<void(const WorkspaceChange&)> reporter, WorkspaceWatchOptions chosen)
      : dir(std::move(folder)), report(std::move(reporter)), options(chosen) {}

  // ---- Owned by the watcher's thread once it runs (by the constructor before) --
  const std::string dir;
  const std::function<void(const WorkspaceChange&)> report;
  const WorkspaceWatchOptions options;
  tpack::UniqueFd inotify{-1};  // invalid when the kernel gave none: rescans only
  tpack::UniqueFd wake{-1};
  int topWatch = -1;
  std::map<std::string, int> packWatches;  // pack folder name -> watch descriptor
  std::unordered_map<int, std::string> watchedPacks;  // the same, the other way
  std::map<std::string, ManifestStamp> rescanned;  // pack folders without a watch
  Clock::time_point nextRescan{};

  // The burst being gathered: what changed, when it began and when it last grew.
  bool pendingAll = false;
  std::set<std::string> pending;
  Clock::time_point burstBegan{}, burstGrew{};

  // ---- Read by coverage() from any thread ----------------------------------------
  std::atomic<bool> topWatched{false};
  std::atomic<std::size_t> packsWatched{0}, packsRescanned{0};

  std::thread thread;

  std::string packPath(std::string_view name) const { return tpack::JoinPath({dir, std::string(name)}); }

  void publishCoverage() {
    topWatched = topWatch >= 0;
    packsWatched = packWatches.size();
    packsRescanned = rescanned.size();
  }

  void changed(std::string name) {
    if (pending.empty() && !pendingAll) burstBegan = Clock::now();
    burstGrew = Clock::now();
    pending.insert(std::move(name));
  }
  void changedAll() {
    if (pending.empty() && !pendingAll) burstBegan = Clock::now();
    burstGrew = Clock::now();
    pendingAll = true;
  }

  void dropWatch(int wd) {
    (void)::inotify_rm_watch(inotify.get(), wd);
    if (auto it = watchedPacks.find(wd); it != watchedPacks.end()) {
      packWatches.erase(it->second);
      watchedPacks.erase(it);
    }
  }

  void forget(const std::string& name) {
    if (auto it = packWatches.find(name); it != packWatches.end()) dropWatch(it->second);
    rescanned.erase(name);
  }

  // Brings what is known of `name` in line with the disk: a pack folder gets a
  // watch (or a place among the rescanned), anything else is forgotten. A
  // watch follows its folder's inode, not its name, so a folder renamed or
  // swapped into place (an import's exchange) is watched afresh by name.
  void reconcile(const std::string& name) {
    const auto path = packPath(name);
    if (isWorkInProgress(name) || !isDirectory(path)) {
      forget(name);
      return;
    }
    const bool hasWatch = packWatches.contains(name);
    if (inotify.valid() && (hasWatch || packWatches.size() < options.maxPackWatches)) {
      const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), kPackMask);
      if (wd >= 0) {
        // The name held another folder: that one's watch goes.
        if (auto it = packWatches.find(name); it != packWatches.end() && it->second != wd) dropWatch(it->second);
        // The folder was known under another name, which it has left.
        if (auto it = watchedPacks.find(wd); it != watchedPacks.end() && it->second != name) {
          packWatches.erase(it->second);
        }
        packWatches[name] = wd;
        watchedPacks[wd] = name;
        rescanned.erase(name);
        return;
      }
      if (errno == ENOENT || errno == ENOTDIR) {
        forget(name);
        return;
      }
      // ENOSPC (the user's watches are spent), EACCES and the like: rescanned.
    }
    if (auto it = packWatches.find(name); it != packWatches.end()) dropWatch(it->second);
    rescanned[name] = stampOf(tpack::JoinPath({path, std::string(kManifestName)}));
  }

  void watchTop() {
    if (!inotify.valid() || topWatch >= 0) return;
    topWatch = ::inotify_add_watch(inotify.get(), dir.c_str(), kTopMask);
  }

  void loseTop() {
    if (topWatch >= 0) (void)::inotify_rm_watch(inotify.get(), topWatch);
    topWatch = -1;
  }

  // Compares the folder's pack folders with those known, reporting each one
  // that came or went (unless `quietly`: the baseline).
  void resyncTop(bool quietly) {
    std::set<std::string> present;
    if (auto names = tpack::ListDir(dir)) {
      for (auto& name : *names) {
        if (!isWorkInProgress(name) && isDirectory(packPath(name))) present.insert(std::move(name));
      }
    }
    std::vector<std::string> known;
    for (const auto& [name, wd] : packWatches) known.push_back(name);
    for (const auto& [name, stamp] : rescanned) known.push_back(name);
    for (const auto& name : known) {
      if (present.contains(name)) continue;
      forget(name);
      if (!quietly) changed(name);
    }
    for (const auto& name : present) {
      if (packWatches.contains(name) || rescanned.contains(name)) continue;
      reconcile(name);
      if (!quietly) changed(name);
    }
  }

  bool needsRescans() const { return topWatch < 0 || !rescanned.empty(); }

  void rescan() {
    if (topWatch < 0) {
      watchTop();
      // The folder is back under a watch: what it holds now may be anything.
      if (topWatch >= 0) changedAll();
      resyncTop(/*quietly=*/false);
    }
    std::vector<std::string> names;
    for (const auto& [name, stamp] : rescanned) names.push_back(name);
    for (const auto& name : names) {
      const auto path = packPath(name);
      if (!isDirectory(path)) {
        forget(name);
        changed(name);
        continue;
      }
      const auto now = stampOf(tpack::JoinPath({path, std::string(kManifestName)}));
      if (now != rescanned[name]) changed(name);
      rescanned[name] = now;
      // A watch freed since (a pack removed) is taken up again.
      if (inotify.valid() && packWatches.size() < options.maxPackWatches) reconcile(name);
    }
    nextRescan = Clock::now() + options.rescanEvery;
  }

  // Reads what the kernel has queued and notes what changed.
  void readEvents() {
    alignas(inotify_event) char buffer[16384];
    std::vector<std::string> touched;
    bool lostTrack = false, lostTop = false;
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: drained (EINTR: the next poll comes back)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        if (event->mask & IN_Q_OVERFLOW) {
          lostTrack = true;
        } else if (event->wd == topWatch) {
          if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            lostTop = true;
          } else if ((event->mask & IN_ISDIR) && !name.empty() && !isWorkInProgress(name)) {
            touched.emplace_back(name);
          }
        } else if (auto pack = watchedPacks.find(event->wd); pack != watchedPacks.end()) {
          if (event->mask & IN_IGNORED) {
            // The folder is gone (its removal shows at the top) or the
            // watch was dropped here; the kernel no longer knows the descriptor.
            packWatches.erase(pack->second);
            watchedPacks.erase(pack);
          } else if (name == kManifestName) {
            changed(pack->second);
          }
        }
      }
    }
    if (lostTop) {
      loseTop();
      watchTop();
      changedAll();
      resyncTop(/*quietly=*/false);
    } else if (lostTrack) {
      changedAll();
      resyncTop(/*quietly=*/false);
    }
    // Each name once its events are all read: a folder renamed within the
    // workspace is forgotten under the old name and watched under the new,
    // whichever of the two comes first.
    for (auto& name : touched) {
      reconcile(name);
      changed(std::move(name));
    }
  }

  // The report of the burst, when it has settled.
  void reportIfSettled() {
    if (pending.empty() && !pendingAll) return;
    const auto now = Clock::now();
    if (now < burstGrew + options.settle && now < burstBegan + options.longestWait) return;
    WorkspaceChange change{pendingAll, {pending.begin(), pending.end()}};
    pendingAll = false;
    pending.clear();
    report(change);
  }

  // Milliseconds until the next thing to do, or -1 for none.
  int timeout() const {
    std::optional<Clock::time_point> due;
    if (!pending.empty() || pendingAll) due = std::min(burstGrew + options.settle, burstBegan + options.longestWait);
    if (needsRescans()) due = due ? std::min(*due, nextRescan) : nextRescan;
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
      const int ready = ::poll(fds, inotify.valid() ? 2 : 1, timeout());
      if (ready < 0 && errno != EINTR) return;  // nothing left to wait on
      if (fds[0].revents != 0) return;
      if (inotify.valid() && fds[1].revents != 0) readEvents();
      if (needsRescans() && Clock::now() >= nextRescan) rescan();
      reportIfSettled();
      publishCoverage();
    }
  }
};

WorkspaceWatcher::WorkspaceWatcher(std::string dir, std::function<void(const WorkspaceChange&)> report,
                                   WorkspaceWatchOptions options)
    : impl_(std::make_unique<Impl>(std::move(dir), std::move(report), options)) {
  auto& w = *impl_;
  // Without inotify (the user's instances spent) the rescans do it all.
  w.inotify = tpack::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  w.wake = tpack::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  w.watchTop();
  w.resyncTop(/*quietly=*/true);
  w.nextRescan = Clock::now() + options.rescanEvery;
  w.publishCoverage();
  // Without an eventfd the thread could never be woken; the page's own actions
  // still refresh the list.
  if (!w.wake.valid()) return;
  w.thread = std::thread([&w] { w.run(); });
}

WorkspaceWatcher::~WorkspaceWatcher() { stop(); }

void WorkspaceWatcher::stop() {
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  (void)tpack::WriteAll(impl_->wake.get(), reinterpret_cast<const char*>(&one), sizeof one);
  impl_->thread.join();
}

WorkspaceWatcher::Coverage WorkspaceWatcher::coverage() const {
  return {impl_->topWatched, impl_->packsWatched, impl_->packsRescanned};
}

}  // namespace studio
