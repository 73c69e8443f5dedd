// Bringing packs into the workspace: .tpack archives (also named .tavropack or
// .zip) and the launcher's legacy pack JSON.
//
// An imported pack goes to the folder named by its id's slug, the folder every
// other operation addresses for that id, while its manifest keeps the id as the
// pack carried it. An archive is extracted into a temporary import directory
// inside the workspace, made complete there, and only then put in place by one
// rename: one that exchanges it with the pack in place when the caller asked
// for a replace, else one that takes only a free folder, so a failure at any
// step, or a save racing the import, leaves the same-id project whole. A legacy
// import writes its manifest beside and renames it over the project's, or into
// a folder it has just made.
//
// A pack is replaced only when the caller says so: an import that was not told
// stops at a taken folder and names it, and a copy claims the first free
// "ID-N" by the same rename (or mkdir) that fails when another import, a save
// or the agent took that folder a moment before.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "archive_options.h"
#include "studio/slug.h"
#include "studio/workspace.h"
#include "studio/workspace_sweep.h"
#include "tpack/archive.h"
#include "tpack/file_io.h"
#include "tpack/legacy.h"
#include "tpack/pack_lock.h"
#include "tpack/path.h"
#include "tree_walk.h"

namespace studio {
namespace {

// A legacy file that bundles several packs: {"packs": {"id": {...}, ...}}.
struct PacksWrapper {
  std::optional<tpack::json::RawMembers> Packs;
};

}  // namespace
}  // namespace studio

template <>
struct tpack::json::Schema<studio::PacksWrapper> {
  static constexpr auto members = std::tuple{field("packs", &studio::PacksWrapper::Packs)};
};

namespace studio {
namespace {

// A directory removed with all its contents on every way out of its scope,
// unless it was told to keep them.
class TemporaryImportDir {
 public:
  // Creates a fresh "_import_<Unix time in nanoseconds>" in the workspace.
  static tpack::Result<TemporaryImportDir> create(const std::string& workDir) {
    (void)tpack::MakeDirs(workDir);
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (;; ++nanos) {  // two imports in the same nanosecond each get their own
      auto path = tpack::JoinPath({workDir, std::string(kImportPrefix) + std::to_string(nanos)});
      if (::mkdir(path.c_str(), tpack::kDirMode) == 0) {
        // Held while the import runs: the sweep of a later start removes only
        // the folders of imports whose process is gone.
        auto owner = tpack::PackLock::Acquire(path);
        TemporaryImportDir made(std::move(path));
        if (!owner) return tpack::Fail(owner.error());
        made.owner_ = std::move(*owner);
        return made;
      }
      if (errno != EEXIST) return tpack::Fail(tpack::SystemError("mkdir", path, errno));
    }
  }

  TemporaryImportDir(TemporaryImportDir&& other) noexcept
      : path_(std::exchange(other.path_, {})), owner_(std::move(other.owner_)) {}
  TemporaryImportDir& operator=(TemporaryImportDir&&) = delete;
  ~TemporaryImportDir() {
    if (path_.empty()) return;
    // A removal that fails leaves the folder; nothing to report it to. A save
    // that was writing into the previous pack as it was exchanged out may add a
    // file behind the first pass; a second one takes it.
    for (int pass = 0; pass < 3; ++pass) {
      if (removeTree(path_)) return;
    }
  }

  // Leaves the directory and what it holds where they are.
  void keep() { path_.clear(); }

  // Gives the directory to `removals` to remove in the background, under a
  // hidden name, so that the caller answers without waiting for a large tree
  // to go. Without removals it goes with the object.
  void removeLater(BackgroundRemovals* removals) {
    if (path_.empty() || removals == nullptr) return;
    const auto slash = path_.rfind('/');
    auto aside = path_.substr(0, slash + 1) + std::string(kRemovingPrefix) + path_.substr(slash + 1);
    if (std::rename(path_.c_str(), aside.c_str()) != 0) return;  // removed here, then
    removals->start(std::move(aside), std::move(owner_));
    path_.clear();
  }

  std::string operator/(std::string_view name) const { return tpack::JoinPath({path_, name}); }

 private:
  explicit TemporaryImportDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  tpack::PackLock owner_;  // let go of after the removal, with the object
};

// The final element's extension, from its last "." on, lower-cased; "" when none.
std::string lowerExtension(std::string_view path) {
  const auto element = path.substr(path.rfind('/') + 1);
  const auto dot = element.rfind('.');
  if (dot == std::string_view::npos) return {};
  return tpack::AsciiLowered(element.substr(dot));
}

// The final element less its last extension: "Mi Pack" for "/x/Mi Pack.json".
std::string fileStem(std::string_view path) {
  const auto element = path.substr(path.rfind('/') + 1);
  return std::string(element.substr(0, element.rfind('.')));
}

// The project folder of an imported id: its slug. The id may not be empty,
// hold a separator or a NUL, or be "." or ".."; nor may its slug be empty,
// which would name the workspace itself.
tpack::Result<std::string> importFolder(std::string_view id) {
  if (id.empty()) return tpack::Fail("el pack no tiene id");
  if (id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return tpack::Fail("id de pack no válido: " + std::string(id));
  }
  auto slug = slugify(id);
  if (slug.empty()) return tpack::Fail("id vacío");
  return slug;
}

// The process's file-creation mask, read without changing it (umask() would, for
// every thread at once).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Gives an extracted tree the modes of a fresh copy: files 0644 and folders 0755,
// less the umask, whatever the archive or the extraction left. Links keep theirs
// (changing one would change what it points to).
tpack::Status setCopyModes(const std::string& root, const std::stop_token& stop) {
  const mode_t mask = currentUmask();
  return walkTree(root, WalkOrder::kDirectoriesFirst, [&](const TreeEntry& entry) -> tpack::Status {
    if (stop.stop_requested()) return tpack::Fail(tpack::CancelledError());
    if (entry.kind == EntryKind::kSymlink) return {};
    const mode_t mode = entry.kind == EntryKind::kDirectory ? tpack::kDirMode : tpack::kWholeFileMode;
    if (::fchmodat(entry.dirFd, entry.name.c_str(), mode & ~mask, 0) != 0) {
      return tpack::Fail(tpack::SystemError("chmod", entry.path, errno));
    }
    return {};
  });
}

// The swap on a file system that knows neither flag of renameat2 (some network
// and FUSE file systems): the previous tree moves aside first and comes back
// when the new one cannot go in. Should it not come back either (a save made the
// target again in between), it stays in the temporary directory, which is then
// kept, and the error says where: a pack is never removed unless its
// replacement stands in its place.
tpack::Status swapByTwoRenames(const std::string& staging, const std::string& target, TemporaryImportDir& temporary) {
  const auto previous = temporary / "previous";
  struct stat st {};
  const bool hadTarget = ::lstat(target.c_str(), &st) == 0;
  if (hadTarget && std::rename(target.c_str(), previous.c_str()) != 0) {
    return tpack::Fail(tpack::SystemError("rename", target, errno));
  }
  if (std::rename(staging.c_str(), target.c_str()) == 0) return {};
  auto failed = tpack::SystemError("rename", staging, errno);
  if (!hadTarget || std::rename(previous.c_str(), target.c_str()) == 0) return tpack::Fail(std::move(failed));
  temporary.keep();
  return tpack::Fail(tpack::Error::WrapFormat("%w; el pack anterior quedó en " + previous, std::move(failed)));
}

// Puts the tree at `staging` in the place of `target` in one step. An existing
// target is exchanged with it, so `staging` then holds the previous pack, which
// goes with the temporary directory; a missing one is taken without replacing
// anything made there since. The agent or a save may make or remove the target
// between the look and the rename: the rename then fails without effect and is
// tried again for what is there now.
tpack::Status swapIntoPlace(const std::string& staging, const std::string& target, TemporaryImportDir& temporary) {
  constexpr int kAttempts = 100;  // a bound for a target that flickers without end
  int err = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    const bool hadTarget = ::lstat(target.c_str(), &st) == 0;
    if (!hadTarget && errno != ENOENT) return tpack::Fail(tpack::SystemError("stat", target, errno));
    const unsigned flags = hadTarget ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), flags) == 0) return {};
    err = errno;
    if (err == EINVAL || err == ENOSYS) return swapByTwoRenames(staging, target, temporary);
    const bool targetChanged = hadTarget ? err == ENOENT : err == EEXIST;
    if (!targetChanged) break;
  }
  return tpack::Fail(tpack::SystemError("rename", staging, err));
}

// Moves the exports/ folder of the pack at `target` into the staged tree, in
// place of any the archive brought: what the pack has published (its archives,
// its version.json) is not pack content, and an import must not take it. False
// when the pack has none.
tpack::Result<bool> carryExports(const std::string& target, const std::string& staging) {
  const auto from = tpack::JoinPath({target, "exports"});
  const auto to = tpack::JoinPath({staging, "exports"});
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return tpack::Fail(tpack::SystemError("stat", from, errno));
  }
  if (::lstat(to.c_str(), &st) == 0) {
    if (auto removed = removeTree(to); !removed) return tpack::Fail(removed.error());
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) return tpack::Fail(tpack::SystemError("rename", from, errno));
  return true;
}

// swapIntoPlace under the pack's lock, so that the swap lands between two edits
// of the pack, never inside one: an edit that read the previous manifest is
// written before the swap, and one that waited reads the imported pack. The
// staged tree is locked too, since from the swap on it is the pack that edits
// wait for. The pack's exports/ goes over into the staged tree under the same
// lock, and back should the swap fail, so the pack is never seen without it.
tpack::Status swapUnderLocks(const std::string& staging, const std::string& target, TemporaryImportDir& temporary,
                             const std::stop_token& stop) {
  auto stagedLock = tpack::PackLock::AcquireNew(staging);
  if (!stagedLock) return tpack::Fail(stagedLock.error());
  auto targetLock = tpack::PackLock::Acquire(target, stop, /*create=*/true);
  if (!targetLock) return tpack::Fail(targetLock.error());
  // The last moment a cancel still leaves the pack as it was.
  if (stop.stop_requested()) return tpack::Fail(tpack::CancelledError());
  auto carried = carryExports(target, staging);
  if (!carried) return tpack::Fail(carried.error());
  auto swapped = swapIntoPlace(staging, target, temporary);
  if (swapped || !*carried) return swapped;
  const auto staged = tpack::JoinPath({staging, "exports"});
  if (std::rename(staged.c_str(), tpack::JoinPath({target, "exports"}).c_str()) != 0) {
    temporary.keep();  // the exports are nowhere else
    return tpack::Fail(
        tpack::Error::WrapFormat("%w; las exportaciones del pack quedaron en " + staged, std::move(swapped.error())));
  }
  return swapped;
}

// Puts the staged tree at `target` only while nothing is there: fails with
// file_exists when something is, without touching it. Locked as swapUnderLocks
// does, so that an edit that finds the new pack waits for the import to let go.
tpack::Status placeUnderLock(const std::string& staging, const std::string& target, const std::stop_token& stop) {
  auto stagedLock = tpack::PackLock::AcquireNew(staging);
  if (!stagedLock) return tpack::Fail(stagedLock.error());
  if (stop.stop_requested()) return tpack::Fail(tpack::CancelledError());
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return tpack::Fail(tpack::SystemError("rename", target, errno));
  // Without the flag: a plain rename would replace an empty folder, so look
  // first; what appears between the look and the rename is a lost race, as
  // with any rename there.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return tpack::Fail(tpack::SystemError("rename", target, EEXIST));
  if (std::rename(staging.c_str(), target.c_str()) != 0)
    return tpack::Fail(tpack::SystemError("rename", target, errno));
  return {};
}

bool isTakenError(const tpack::Error& error) { return error.code() == std::errc::file_exists; }

// The copies' ids tried one after another before a copy gives up: more than
// anyone keeps of one pack, few enough to end at once.
constexpr int kMaxCopies = 1000;

// The id of the n-th pack of an id: the id itself for the first, "ID-N" after.
std::string copyID(const std::string& id, int n) { return n == 1 ? id : id + "-" + std::to_string(n); }

}  // namespace

tpack::Result<ImportOutcome> Workspace::importFrom(const std::string& path, const OperationOptions& options,
                                                   ImportMode mode) const {
  if (lowerExtension(path) == ".json") return importLegacy(path, mode);
  return importArchive(path, options, mode);
}

tpack::Result<bool> Workspace::taken(const std::string& slug) const {
  struct stat st {};
  const auto dir = projectDir(slug);
  if (::lstat(dir.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return tpack::Fail(tpack::SystemError("stat", dir, errno));
}

tpack::Result<ImportOutcome> Workspace::importArchive(const std::string& archive, const OperationOptions& options,
                                                      ImportMode mode) const {
  const auto& stop = options.stop;
  // The pack's id names the progress; an archive without a readable manifest
  // fails below, after the extraction has refused what it refuses.
  auto named = tpack::ReadManifestFromZip(archive);
  // A question is asked before a byte is extracted: the answer comes at once,
  // however large the archive.
  if (mode == ImportMode::kAsk && named) {
    if (const auto folder = importFolder(named->ID)) {
      auto isTaken = taken(*folder);
      if (!isTaken) return tpack::Fail(isTaken.error());
      if (*isTaken) return ImportOutcome{.packs = {}, .existing = {named->ID}};
    }
  }
  auto temporary = TemporaryImportDir::create(dir_);
  if (!temporary) return tpack::Fail(temporary.error());
  // A cancelled import answers at once: its folder, which may hold the whole
  // extracted tree, goes in the background.
  struct RemoveLaterOnCancel {
    BackgroundRemovals* removals;
    TemporaryImportDir& dir;
    const std::stop_token& stop;
    ~RemoveLaterOnCancel() {
      if (stop.stop_requested()) dir.removeLater(removals);
    }
  } removeLaterOnCancel{removals_, *temporary, stop};
  const auto staging = *temporary / "pack";
  const auto extraction = archiveOptions(options, "import", named ? named->ID : std::string());
  if (auto extracted = tpack::ExtractZip(archive, staging, extraction); !extracted) {
    return tpack::Fail(extracted.error());
  }
  auto manifest = tpack::ReadManifestFromZip(archive);
  if (!manifest) return tpack::Fail(manifest.error());
  const auto folder = importFolder(manifest->ID);
  if (!folder) return tpack::Fail(folder.error());

  if (auto moded = setCopyModes(staging, stop); !moded) return tpack::Fail(moded.error());
  // The manifest as read goes to the top, whatever the archive had there. Its
  // failure fails the import: a pack whose manifest lay in a folder would be
  // left without one, invisible to the project list.
  const auto stagedManifest = tpack::JoinPath({staging, "manifest.json"});
  if (auto saved = tpack::SaveManifest(stagedManifest, *manifest, clock_); !saved) {
    return tpack::Fail(saved.error());
  }

  if (mode == ImportMode::kReplace) {
    if (auto swapped = swapUnderLocks(staging, projectDir(*folder), *temporary, stop); !swapped) {
      return tpack::Fail(swapped.error());
    }
    return ImportOutcome{.packs = {std::move(*manifest)},
                         .existing = {}};  // the previous tree goes with the temporary directory
  }
  const auto carried = manifest->ID;
  for (int n = 1; n <= kMaxCopies; ++n) {
    const auto id = copyID(carried, n);
    const auto slug = n == 1 ? *folder : slugify(id);
    if (n > 1) {
      auto isTaken = taken(slug);
      if (!isTaken) return tpack::Fail(isTaken.error());
      if (*isTaken) continue;
      manifest->ID = id;
      if (auto saved = tpack::SaveManifest(stagedManifest, *manifest, clock_); !saved) {
        return tpack::Fail(saved.error());
      }
    }
    auto placed = placeUnderLock(staging, projectDir(slug), stop);
    if (placed) return ImportOutcome{.packs = {std::move(*manifest)}, .existing = {}};
    if (!isTakenError(placed.error())) return tpack::Fail(placed.error());
    // Taken since the look before the extraction (or by another copy).
    if (mode == ImportMode::kAsk) return ImportOutcome{.packs = {}, .existing = {carried}};
  }
  return tpack::Fail("no hay un id libre para una copia de " + carried);
}

tpack::Result<ImportOutcome> Workspace::importLegacy(const std::string& path, ImportMode mode) const {
  // A regular file only, checked on what was opened: a fifo would hold the call.
  auto file = tpack::OpenRegularFile(path);
  if (!file) return tpack::Fail(file.error());
  auto bytes = tpack::ReadOpenFile(file->get(), path);
  if (!bytes) return tpack::Fail(bytes.error());

  // A bundle brings each of its packs, in document order; anything else is one
  // pack named after the file.
  std::vector<std::pair<std::string, std::string_view>> sources;
  const auto wrapper = tpack::json::Unmarshal<PacksWrapper>(*bytes);
  if (wrapper && wrapper->Packs && !wrapper->Packs->items.empty()) {
    for (const auto& [name, value] : wrapper->Packs->items) sources.emplace_back(name, *value.text);
  } else {
    sources.emplace_back(fileStem(path), *bytes);
  }

  // Every pack is read and its folder checked before the first is written: a
  // bundle with a broken pack brings none.
  std::vector<tpack::Manifest> manifests;
  std::vector<std::string> folders;
  for (const auto& [id, object] : sources) {
    auto manifest = tpack::ImportLegacyJSON(id, object, clock_);
    if (!manifest) return tpack::Fail(manifest.error());
    auto folder = importFolder(manifest->ID);
    if (!folder) return tpack::Fail(folder.error());
    if (const auto twin = std::find(folders.begin(), folders.end(), *folder); twin != folders.end()) {
      // Both would go to one folder, the second over the first.
      return tpack::Fail("dos packs del archivo van a la misma carpeta " + *folder + ": " +
                         manifests[static_cast<std::size_t>(twin - folders.begin())].ID + " y " + manifest->ID);
    }
    manifests.push_back(std::move(*manifest));
    folders.push_back(std::move(*folder));
  }
  ImportOutcome outcome;
  if (mode == ImportMode::kAsk) {
    for (std::size_t i = 0; i < manifests.size(); ++i) {
      auto isTaken = taken(folders[i]);
      if (!isTaken) return tpack::Fail(isTaken.error());
      if (*isTaken) outcome.existing.push_back(manifests[i].ID);
    }
    if (!outcome.existing.empty()) return outcome;
  }

  for (std::size_t i = 0; i < manifests.size(); ++i) {
    auto written = mode == ImportMode::kReplace ? writeLegacyOver(manifests[i], folders[i])
                                                : writeLegacyAsNew(manifests[i], mode == ImportMode::kCopy);
    if (!written) return tpack::Fail(written.error());
    if (*written) {
      outcome.packs.push_back(std::move(manifests[i]));
    } else {
      outcome.existing.push_back(manifests[i].ID);  // taken since the look above
    }
  }
  return outcome;
}

tpack::Result<bool> Workspace::writeLegacyOver(tpack::Manifest& manifest, const std::string& folder) const {
  // Files already in the directory stay; the manifest is replaced whole (a
  // write that fails, a full disk, leaves the old one). A manifest that cannot
  // be written means nothing was imported, and says so.
  const auto dir = projectDir(folder);
  auto lock = tpack::PackLock::Acquire(dir, {}, /*create=*/true);
  if (!lock) return tpack::Fail(lock.error());
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({dir, "manifest.json"}), manifest, clock_); !saved) {
    return tpack::Fail(saved.error());
  }
  return true;
}

tpack::Result<bool> Workspace::writeLegacyAsNew(tpack::Manifest& manifest, bool copy) const {
  (void)tpack::MakeDirs(dir_);  // a missing workspace shows in the mkdir below
  const auto carried = manifest.ID;
  for (int n = 1; n <= kMaxCopies; ++n) {
    const auto id = copyID(carried, n);
    const auto dir = projectDir(slugify(id));
    // The mkdir claims the folder: of two imports, or an import and a save,
    // only one makes it.
    if (::mkdir(dir.c_str(), tpack::kDirMode) != 0) {
      if (errno != EEXIST) return tpack::Fail(tpack::SystemError("mkdir", dir, errno));
      if (!copy) return false;
      continue;
    }
    manifest.ID = id;
    auto lock = tpack::PackLock::Acquire(dir);
    auto saved = lock ? tpack::SaveManifest(tpack::JoinPath({dir, "manifest.json"}), manifest, clock_)
                      : tpack::Status(tpack::Fail(lock.error()));
    if (!saved) {
      manifest.ID = carried;
      (void)::rmdir(dir.c_str());  // the folder made above, while it holds nothing else
      return tpack::Fail(saved.error());
    }
    return true;
  }
  return tpack::Fail("no hay un id libre para una copia de " + carried);
}

}  // namespace studio
