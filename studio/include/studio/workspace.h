// The studio's core: the packs of one workspace folder and everything done to
// them, on plain data (ids, paths, records). Every surface calls it: the App's
// page-facing operations after they have asked the shell's dialogs, the agent's
// tools with the paths they were given.
//
// A Workspace is a light view: the folder, the clock of every timestamp it
// writes, and where it leaves folders to remove in the background. Make one
// for each piece of work; copies share the same removals.
//
// Every read-modify-write of a pack's manifest holds that pack's lock
// (tpack/pack_lock.h), which every program that edits packs takes, so nothing
// another program writes meanwhile is lost.
//
// Errors are one line of text: the studio's own in Spanish ("id vacío", "falta
// id"), the file system's, the archive's and the JSON reader's as they come.
#pragma once

#include <atomic>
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

#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/manifest.h"
#include "tpack/pack_lock.h"

namespace studio {

// A pack as the project list shows it: "id", "display_name", "pack_version",
// "author" and "loader", each always present, and "game_version" when the
// manifest names one. A folder whose manifest.json is
// there but cannot be read or decoded has "error" too, with the reason; its
// "id" is the folder's name and the other members are empty.
using ProjectEntry = std::map<std::string, std::string>;

// The largest picture the studio takes as a pack's icon. A launcher shows icons
// at 512 px at most, a few hundred KiB as PNG; the bound keeps a huge file, or
// one that grows while it is copied, from filling the disk.
inline constexpr std::uint64_t kMaxIconBytes = 8u << 20;

// How far an export or import has come, in bytes of the files' contents:
// `total` is known before the first byte, `done` never decreases, `file` is the
// entry at work. The last report of a run that succeeds has done == total.
struct PackProgress {
  std::string_view operation;  // "export" or "import"
  std::string_view packID;  // the pack's id as it carries it; empty while unknown
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string_view file;
};

// What a caller may watch and stop of an export or import. A stop ends the
// work at its next step with "cancelado" (code operation_canceled) and leaves
// the pack and the destination as they were. `progress` runs on the thread of
// the operation, about ten times a second at most.
struct OperationOptions {
  std::stop_token stop;
  std::function<void(const PackProgress&)> progress;
};

// Folders removed on threads of their own, each with its ownership lock held
// until it is gone, so that a caller answers without waiting for a large tree.
// The destructor waits for every removal.
class BackgroundRemovals {
 public:
  BackgroundRemovals() = default;
  BackgroundRemovals(const BackgroundRemovals&) = delete;
  BackgroundRemovals& operator=(const BackgroundRemovals&) = delete;
  ~BackgroundRemovals() { join(); }

  void start(std::string path, tpack::PackLock owner);
  // Waits for every removal running now.
  void join() { joinRemovals(/*finishedOnly=*/false); }

 private:
  void joinRemovals(bool finishedOnly);
  std::mutex mu_;  // guards running_
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> running_;
};

// What an import does when the folder of an imported id already holds a pack.
enum class ImportMode {
  kAsk,  // imports nothing and names the ids that are taken, for the caller to ask
  kReplace,  // puts the imported pack in its place, keeping its exports/ folder
  kCopy,  // imports it under the next free id: "ID-2", "ID-3", …
};

// What an import did. When an ImportMode::kAsk import finds an id taken,
// `existing` names every taken id of the file and nothing is imported.
struct ImportOutcome {
  std::vector<tpack::Manifest> packs;  // the imported manifests, in the file's order
  std::vector<std::string> existing;  // the ids as the file carries them
};

class Workspace {
 public:
  // `removals` takes the folders of cancelled imports; without it they are
  // removed before the import answers.
  Workspace(std::string dir, tpack::Clock clock, BackgroundRemovals* removals = nullptr)
      : dir_(std::move(dir)), clock_(std::move(clock)), removals_(removals) {}

  const std::string& dir() const { return dir_; }
  // The folder of a pack: the workspace joined with its slug.
  std::string projectDir(std::string_view slug) const;

  // ---- Packs ----------------------------------------------------------------
  // No workspace folder yet is no packs; one that cannot be read is an error.
  tpack::Result<std::vector<ProjectEntry>> list() const;
  // The manifest of the pack whose slug `id` gives, with the reader's errors
  // as they come (no_such_file_or_directory when there is none).
  tpack::Result<tpack::Manifest> load(std::string_view id) const;
  // A new pack, or the existing one of that slug as it stands, never cleared.
  tpack::Result<tpack::Manifest> create(std::string_view id, std::string_view name) const;
  // Saves a whole manifest to the folder of its id's slug. With `loaded`, the
  // manifest the edit began from, what changed on disk since (another window,
  // the agent, tpack) is kept wherever the edit left the loaded value as it was
  // (manifest_merge.h).
  tpack::Result<tpack::Manifest> save(tpack::Manifest manifest, std::optional<tpack::Manifest> loaded = {}) const;

  // The pack in the folder `slug`, read to be changed: "no existe el pack
  // SLUG" when it is not there, and refused when its manifest's id names
  // another folder, since saving it would write over that folder's pack.
  tpack::Result<tpack::Manifest> loadForChange(const std::string& slug) const;
  // Reads the pack in the folder `slug` (loadForChange), lets `change` edit the
  // manifest and saves it as save() does, all under the pack's lock. An error
  // of the read, of `change` or of the write leaves the file as it was. A stop
  // ends the wait for the lock with "cancelado".
  tpack::Result<tpack::Manifest> change(const std::string& slug,
                                        const std::function<tpack::Status(tpack::Manifest&)>& edit,
                                        std::stop_token stop = {}) const;

  // ---- Import -----------------------------------------------------------------
  // Brings the packs at `path` in: a .tpack (also .tavropack or .zip) is one
  // pack, put in the folder of its id's slug in one step; a legacy launcher
  // .json (by its extension, in any case) is one pack or a bundle of several,
  // each of which becomes a pack's manifest. A pack whose folder is taken goes
  // as `mode` says. Replacing an archive's pack swaps the whole tree but for
  // the previous pack's exports/ (its published output, which no archive
  // carries); replacing a legacy pack writes only its manifest. A copy's
  // manifest carries its new id. Every id of a file is checked before the
  // first pack is written.
  tpack::Result<ImportOutcome> importFrom(const std::string& path, const OperationOptions& options = {},
                                          ImportMode mode = ImportMode::kAsk) const;

  // ---- Export and publishing -------------------------------------------------
  // "SLUG-VERSION.tpack": the name an export suggests, and the archive the feed
  // looks for in the pack's exports folder.
  static std::string archiveName(std::string_view slug, std::string_view packVersion);
  // Archives the pack to `path`, ".tpack" appended when it does not end so (in
  // any case); an empty path is the pack's exports/archiveName(). The path the
  // archive was written to.
  tpack::Result<std::string> exportTo(std::string_view id, std::string path,
                                      const OperationOptions& options = {}) const;
  // Copies the picture to the pack's icon.png, its bytes as they came: a
  // regular file of at most kMaxIconBytes (a link to one is followed); a fifo,
  // a device or a folder is refused without waiting on it. Then points the
  // manifest at it. The icon's path.
  tpack::Result<std::string> setIconFrom(std::string_view id, const std::string& picturePath) const;
  // The same for a picture the caller has open (`picturePath` names it in
  // errors), copied from its first byte: what was checked on that descriptor is
  // what lands in the pack, whatever happens to the path meanwhile.
  tpack::Result<std::string> setIconFrom(std::string_view id, int picture, const std::string& picturePath) const;
  // Writes the pack's exports/version.json for a download at `downloadURL`
  // (empty: the default of the publisher's host), with the SHA-256 of
  // exports/archiveName() when that archive is there. The feed's path.
  tpack::Result<std::string> writeFeed(std::string_view id, std::string_view downloadURL) const;

 private:
  tpack::Result<ImportOutcome> importArchive(const std::string& path, const OperationOptions& options,
                                             ImportMode mode) const;
  tpack::Result<ImportOutcome> importLegacy(const std::string& path, ImportMode mode) const;
  // Whether the folder of `slug` holds anything (a pack, or a file in its way).
  tpack::Result<bool> taken(const std::string& slug) const;
  // A legacy pack's manifest written over the folder's, under its lock. True.
  tpack::Result<bool> writeLegacyOver(tpack::Manifest& manifest, const std::string& folder) const;
  // A legacy pack written into a folder made for it: its id's, else, for a
  // copy, the first free "ID-N" (the manifest then carries that id). False
  // when the id's folder is taken and this is no copy.
  tpack::Result<bool> writeLegacyAsNew(tpack::Manifest& manifest, bool copy) const;
  // save()'s rules for a manifest whose id has been checked and slugged, under
  // the pack's lock held by the caller: the default updater, then the write.
  tpack::Result<tpack::Manifest> saveLocked(tpack::Manifest manifest, const std::string& dir) const;

  std::string dir_;
  tpack::Clock clock_;
  BackgroundRemovals* removals_;
};

}  // namespace studio
