/*
 * Opens the workspace as an O_PATH directory, then opens each of `folders` with openat relative to
 * the one before it, with O_NOFOLLOW. No link inside the workspace is followed on the way down.
 * The last descriptor is returned so the caller can open the served file within it. Errors name
 * the served `path`, not the folder that failed.
 */
#include "pack_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webhost {

tpack::Error Refused(std::string_view reason, std::string_view path, int code) {
  return tpack::Error(std::string(reason) + ": " + std::string(path), std::error_code(code, std::generic_category()));
}

tpack::Result<tpack::UniqueFd> OpenPackFolder(std::string_view workDir, std::span<const std::string_view> folders,
                                              std::string_view path) {
  tpack::UniqueFd dir(::open(std::string(workDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return tpack::Fail(tpack::SystemError("open", workDir, errno));
  for (const auto folder : folders) {
    const std::string name(folder);
    tpack::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      // A link opened without following it is no directory.
      struct stat st {};
      // When openat fails with ENOTDIR, fstatat without following tells a planted link apart from
      // a plain file, so that a link reports ELOOP.
      if (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return tpack::Fail(Refused("not a plain file", path, ELOOP));
      }
      return tpack::Fail(tpack::SystemError("open", path, err));
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace webhost
