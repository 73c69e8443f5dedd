// A folder that files are written beneath without ever leaving it: every path is
// opened relative to a descriptor of the folder and no symbolic link is followed,
// so links already standing in the tree (planted, or left by an earlier run) lead
// nowhere. Paths are resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
// where the kernel lacks it, and wherever folders are missing, one component at
// a time with O_NOFOLLOW. Either way at most a handful of descriptors are open,
// however deep the tree.
//
// A link standing where a folder is needed is an error ("cannot write through
// the symbolic link PATH", error code ELOOP). A link, or anything else that is not
// a plain file of its own, standing where a file is to be written is removed and
// replaced by the new file, so that neither a link's target nor a file that shares
// its data through a hard link is written into.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace tpack::detail {

class ConfinedDir {
 public:
  // Opens the existing folder at `path`, following links in `path` itself.
  static Result<ConfinedDir> open(const std::string& path);

  int fd() const { return root_.get(); }

  // Makes the folder at `relative` ("a/b", cleaned, never climbing with "..")
  // and its missing parents, mode 0755 less the umask.
  Status makeDirs(std::string_view relative);

  // Creates, or truncates, the file at `relative` (its folders made first) for
  // writing, with `mode` less the umask.
  Result<UniqueFd> createFile(std::string_view relative, mode_t mode);

 private:
  ConfinedDir(UniqueFd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  // A descriptor of the folder at `relative`, made when missing; valid until the next call.
  Result<int> openDir(std::string_view relative);
  Result<UniqueFd> walk(std::string_view relative);
  std::string shown(std::string_view relative) const;

  UniqueFd root_;
  std::string path_;
  // The folder opened last: entries of one folder mostly come together.
  std::string lastRelative_;
  UniqueFd last_{-1};
  bool useOpenat2_ = true;
};

}  // namespace tpack::detail
