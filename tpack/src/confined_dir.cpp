#include "confined_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tpack/file_io.h"
#include "tpack/path.h"

namespace tpack::detail {
namespace {

// Folders are held as O_PATH descriptors: enough to open and make things in
// them, without needing the right to list them.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openBeneath(int dirFd, const std::string& relative) {
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
}

bool isLink(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  UniqueFd root(::open(path.c_str(), kDirFlags));
  if (!root.valid()) return Fail(SystemError("open", path, errno));
  return ConfinedDir(std::move(root), path);
}

std::string ConfinedDir::shown(std::string_view relative) const { return JoinPath({path_, relative}); }

Status ConfinedDir::makeDirs(std::string_view relative) {
  auto dir = openDir(relative);
  if (!dir) return Fail(dir.error());
  return {};
}

Result<int> ConfinedDir::openDir(std::string_view relative) {
  if (relative.empty()) return root_.get();
  if (last_.valid() && relative == lastRelative_) return last_.get();

  // One call for a folder that is already there; the walk for the rest.
  UniqueFd dir(-1);
  if (useOpenat2_) {
    dir = UniqueFd(openBeneath(root_.get(), std::string(relative)));
    if (!dir.valid() && (errno == ENOSYS || errno == EPERM))
      useOpenat2_ = false;  // an old kernel, or a filter that forbids it
  }
  if (!dir.valid()) {
    auto walked = walk(relative);
    if (!walked) return Fail(walked.error());
    dir = std::move(*walked);
  }
  last_ = std::move(dir);
  lastRelative_ = relative;
  return last_.get();
}

Result<UniqueFd> ConfinedDir::walk(std::string_view relative) {
  UniqueFd current(::openat(root_.get(), ".", kDirFlags));
  if (!current.valid()) return Fail(SystemError("open", path_, errno));
  for (std::size_t start = 0; start < relative.size();) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    const auto sofar = relative.substr(0, end);
    start = end + 1;
    if (name.empty() || name == "." || name == "..") return Fail(SystemError("open", shown(relative), EXDEV));

    int fd = ::openat(current.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return Fail(SystemError("mkdir", shown(sofar), errno));
      }
      fd = ::openat(current.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
    }
    if (fd < 0) {
      // A link opened without following gives ENOTDIR (or ELOOP): tell it from a file.
      const int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && isLink(current.get(), name)) {
        return Fail(Error("cannot write through the symbolic link " + shown(sofar),
                          std::error_code(ELOOP, std::generic_category())));
      }
      return Fail(SystemError(err == ENOTDIR ? "mkdir" : "open", shown(sofar), err));
    }
    current = UniqueFd(fd);
  }
  return current;
}

Result<UniqueFd> ConfinedDir::createFile(std::string_view relative, mode_t mode) {
  const auto slash = relative.rfind('/');
  const auto folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  auto dir = openDir(folder);
  if (!dir) return Fail(dir.error());

  // O_NONBLOCK: a fifo that appears after the check below fails the open rather
  // than hanging it; it changes nothing for a plain file.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat st {};
  if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(SystemError("open", shown(relative), EISDIR));
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      if (::unlinkat(*dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(SystemError("remove", shown(relative), errno));
      }
      flags |= O_EXCL;
    }
  }
  UniqueFd file(::openat(*dir, name.c_str(), flags, mode));
  if (!file.valid()) return Fail(SystemError("open", shown(relative), errno));
  return file;
}

}  // namespace tpack::detail
