// Bringing packs into the workspace: .tpack archives (also named .tavropack or
// .zip) and the launcher's legacy pack JSON.
//
// An imported pack goes to the folder named by its id's slug, the folder every
// other operation addresses for that id, while its manifest keeps the id as the
// pack carried it. An archive is extracted into a temporary import directory
// inside the workspace, made complete there, and only then put in place by one
// rename that exchanges it with whatever held the place, so a failure at any
// step, or a save racing the import, leaves the same-id project whole. A legacy
// import writes its manifest beside and renames it over the project's.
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

// swapIntoPlace under the pack's lock, so that the swap lands between two edits
// of the pack, never inside one: an edit that read the previous manifest is
// written before the swap, and one that waited reads the imported pack. The
// staged tree is locked too, since from the swap on it is the pack that edits
// wait for.
tpack::Status swapUnderLocks(const std::string& staging, const std::string& target, TemporaryImportDir& temporary,
                             const std::stop_token& stop) {
  auto stagedLock = tpack::PackLock::AcquireNew(staging);
  if (!stagedLock) return tpack::Fail(stagedLock.error());
  auto targetLock = tpack::PackLock::Acquire(target, stop, /*create=*/true);
  if (!targetLock) return tpack::Fail(targetLock.error());
  // The last moment a cancel still leaves the pack as it was.
  if (stop.stop_requested()) return tpack::Fail(tpack::CancelledError());
  return swapIntoPlace(staging, target, temporary);
}

}  // namespace

tpack::Result<tpack::Manifest> Workspace::importFrom(const std::string& path, const OperationOptions& options) const {
  if (lowerExtension(path) == ".json") return importLegacy(path);
  return importArchive(path, options);
}

tpack::Result<tpack::Manifest> Workspace::importArchive(const std::string& archive,
                                                        const OperationOptions& options) const {
  const auto& stop = options.stop;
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
  // The pack's id names the progress; an archive without a readable manifest
  // fails below, after the extraction has refused what it refuses.
  auto named = tpack::ReadManifestFromZip(archive);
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
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({staging, "manifest.json"}), *manifest, clock_); !saved) {
    return tpack::Fail(saved.error());
  }

  if (auto swapped = swapUnderLocks(staging, projectDir(*folder), *temporary, stop); !swapped) {
    return tpack::Fail(swapped.error());
  }
  return manifest;  // the previous tree goes with the temporary directory
}

tpack::Result<tpack::Manifest> Workspace::importLegacy(const std::string& path) const {
  // A regular file only, checked on what was opened: a fifo would hold the call.
  auto file = tpack::OpenRegularFile(path);
  if (!file) return tpack::Fail(file.error());
  auto bytes = tpack::ReadOpenFile(file->get(), path);
  if (!bytes) return tpack::Fail(bytes.error());

  // A bundle takes its first pack, in document order; anything else is one pack
  // named after the file.
  std::string id = fileStem(path);
  std::string_view object = *bytes;
  const auto wrapper = tpack::json::Unmarshal<PacksWrapper>(*bytes);
  if (wrapper && wrapper->Packs && !wrapper->Packs->items.empty()) {
    const auto& [name, value] = wrapper->Packs->items.front();
    id = name;
    object = *value.text;
  }

  auto manifest = tpack::ImportLegacyJSON(id, object, clock_);
  if (!manifest) return tpack::Fail(manifest.error());
  const auto folder = importFolder(manifest->ID);
  if (!folder) return tpack::Fail(folder.error());

  // Files already in the directory stay; the manifest is replaced whole (a
  // write that fails, a full disk, leaves the old one). A manifest that cannot
  // be written means nothing was imported, and says so.
  const auto dir = projectDir(*folder);
  auto lock = tpack::PackLock::Acquire(dir, {}, /*create=*/true);
  if (!lock) return tpack::Fail(lock.error());
  if (auto saved = tpack::SaveManifest(tpack::JoinPath({dir, "manifest.json"}), *manifest, clock_); !saved) {
    return tpack::Fail(saved.error());
  }
  return manifest;
}

}  // namespace studio
