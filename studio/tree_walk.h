// Walking and removing directory trees whatever their depth.
//
// A pack is any tree its author made, hundreds of levels deep if need be. A walk
// that keeps each level's directory open (std::filesystem's iterators and
// remove_all do) runs out of descriptors on such a tree, under the usual limit of
// 1,024 and well before it in a process that has many files open. These walks
// hold at most three descriptors at any time: the directory they stand in, the
// one they step into, and a copy while a directory is listed. Each level's
// names are read whole before the walk goes deeper, so memory grows with the
// tree's depth and widest folder, never with its descriptors.
//
// Symbolic links are never followed. A walk stops at its first error, which
// names the path ("open /x/a/b: Permission denied"). The trees walked here are
// the studio's own temporary trees: nobody else is expected to move their
// folders while a walk is in them.
#pragma once

#include <functional>
#include <string>

#include "tpack/error.h"

namespace studio {

enum class EntryKind { kDirectory, kSymlink, kOther };

// One entry met by a walk: `name` inside the directory open as `dirFd`, for the
// *at() calls, and the whole `path` for messages.
struct TreeEntry {
  int dirFd;
  const std::string& name;
  EntryKind kind;
  const std::string& path;
};

using TreeVisitor = std::function<tpack::Status(const TreeEntry&)>;

enum class WalkOrder {
  kDirectoriesFirst,  // a directory before what it holds: to change it before entering it
  kDirectoriesLast,  // a directory after what it holds: to remove it once emptied
};

// Visits every entry beneath `root`, not `root` itself, each directory's
// entries in byte order.
tpack::Status walkTree(const std::string& root, WalkOrder order, const TreeVisitor& visit);

// Removes `path` and everything beneath it. A path that is not there is success.
tpack::Status removeTree(const std::string& path);

}  // namespace studio
