/*
 * walkTree holds a stack of Levels, each with its directory's sorted names read up front, and
 * keeps one descriptor for the directory it stands in. Stepping down opens the child with openat
 * and lets it replace the parent. Stepping back up opens ".." from the finished directory.
 * removeTree runs a directories-last walk that unlinks each entry through its parent's descriptor,
 * then removes the top path itself.
 */
#include "tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tpack/unique_fd.h"

namespace studio {
namespace {

// With O_NOFOLLOW and O_DIRECTORY together, a link standing where a directory is expected fails to
// open instead of being entered.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
  std::string name;
  EntryKind kind;
};

// Only reached when the listing gives DT_UNKNOWN; the mode comes from a no-follow stat, so a link
// reports as kSymlink.
EntryKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

// The names in the directory open as `dirFd`, sorted, read through a copy of
// the descriptor (a directory stream owns the one it is given).
tpack::Result<std::vector<Entry>> listEntries(int dirFd, const std::string& path) {
  tpack::UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return tpack::Fail(tpack::SystemError("open", path, errno));
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return tpack::Fail(tpack::SystemError("open", path, errno));
  // The stream now owns the copy and closedir closes it; until fdopendir succeeds, UniqueFd closes
  // it on failure.
  copy.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(stream, ::closedir);
  ::rewinddir(stream);  // the copy shares its offset with dirFd

  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, checked after the loop, tells
    // them apart.
    errno = 0;
    const dirent* found = ::readdir(stream);
    if (found == nullptr) break;
    std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::kOther;
    switch (found->d_type) {
      case DT_DIR:
        kind = EntryKind::kDirectory;
        break;
      case DT_LNK:
        kind = EntryKind::kSymlink;
        break;
      case DT_UNKNOWN: {  // file systems that do not say in the listing
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since it was listed
          return tpack::Fail(tpack::SystemError("stat", path + "/" + name, errno));
        }
        kind = kindOf(st.st_mode);
        break;
      }
      // Regular files, fifos, sockets and devices all count as kOther.
      default:
        break;
    }
    entries.push_back({std::move(name), kind});
  }
  if (errno != 0) return tpack::Fail(tpack::SystemError("readdir", path, errno));
  // std::string's operator< compares bytes, giving byte order regardless of locale.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

tpack::Status walkTree(const std::string& root, WalkOrder order, const TreeVisitor& visit) {
  tpack::UniqueFd dir(::open(root.c_str(), kDirectoryFlags));
  if (!dir.valid()) return tpack::Fail(tpack::SystemError("open", root, errno));

  // One level per directory from the root down to where the walk stands: its
  // names, how many of them were visited, and the length of its path.
  struct Level {
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t pathLength = 0;
  };
  std::string path = root;
  std::vector<Level> levels;
  auto listed = listEntries(dir.get(), path);
  if (!listed) return tpack::Fail(listed.error());
  // The root's level records root's own length, so backing up to it restores path to root exactly.
  levels.push_back({std::move(*listed), 0, path.size()});

  for (;;) {
    // Every name of this level is visited; the walk leaves the directory.
    if (levels.back().next == levels.back().entries.size()) {
      levels.pop_back();
      if (levels.empty()) return {};
      // Back up through "..": the only descriptor held is the finished one's.
      tpack::UniqueFd parent(::openat(dir.get(), "..", kDirectoryFlags));
      if (!parent.valid()) return tpack::Fail(tpack::SystemError("open", path + "/..", errno));
      dir = std::move(parent);
      // next was already advanced past the directory when it was entered, so next - 1 is that
      // directory. For root "/t" and child "a", path is still "/t/a" for the visit, then shrinks
      // to length 2, "/t".
      const auto& finished = levels.back().entries[levels.back().next - 1];
      if (order == WalkOrder::kDirectoriesLast) {
        if (auto visited = visit({dir.get(), finished.name, finished.kind, path}); !visited) return visited;
      }
      path.resize(levels.back().pathLength);
      continue;
    }

    const auto& entry = levels.back().entries[levels.back().next++];
    const auto entryPath = path + "/" + entry.name;
    // A non-directory is visited only here; a directory is visited here only in kDirectoriesFirst,
    // otherwise when it is left.
    if (entry.kind != EntryKind::kDirectory || order == WalkOrder::kDirectoriesFirst) {
      if (auto visited = visit({dir.get(), entry.name, entry.kind, entryPath}); !visited) return visited;
    }
    if (entry.kind != EntryKind::kDirectory) continue;

    tpack::UniqueFd child(::openat(dir.get(), entry.name.c_str(), kDirectoryFlags));
    if (!child.valid()) return tpack::Fail(tpack::SystemError("open", entryPath, errno));
    auto childEntries = listEntries(child.get(), entryPath);
    if (!childEntries) return tpack::Fail(childEntries.error());
    // The parent's names are already listed, so its descriptor is no longer needed.
    dir = std::move(child);  // closes the parent: ".." leads back to it
    path = entryPath;
    levels.push_back({std::move(*childEntries), 0, path.size()});
  }
}

tpack::Status removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return tpack::Fail(tpack::SystemError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Directories-last guarantees a directory is empty when AT_REMOVEDIR reaches it; ENOENT means
    // something else already removed it.
    auto emptied = walkTree(path, WalkOrder::kDirectoriesLast, [](const TreeEntry& entry) -> tpack::Status {
      const int flags = entry.kind == EntryKind::kDirectory ? AT_REMOVEDIR : 0;
      if (::unlinkat(entry.dirFd, entry.name.c_str(), flags) != 0 && errno != ENOENT) {
        return tpack::Fail(tpack::SystemError("remove", entry.path, errno));
      }
      return {};
    });
    if (!emptied) return emptied;
  }
  // remove() rmdirs an emptied directory or unlinks a file or link; a path already gone counts as
  // success.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return tpack::Fail(tpack::SystemError("remove", path, errno));
  return {};
}

}  // namespace studio
