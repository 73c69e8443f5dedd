#include "tpack/file_io.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "tpack/path.h"
#include "unique_fd.h"

namespace tpack {
Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));

  std::string content;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  if (!WriteAll(fd.get(), bytes.data(), bytes.size())) return Fail(SystemError("write", path, errno));
  if (fd.close() != 0) return Fail(SystemError("close", path, errno));
  return {};
}

Status WritePrivateFile(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(SystemError("chmod", path, errno));
  if (!WriteAll(fd.get(), bytes.data(), bytes.size())) return Fail(SystemError("write", path, errno));
  if (fd.close() != 0) return Fail(SystemError("close", path, errno));
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  // No call of the kernel takes a longer path; saying so now spares a walk over
  // thousands of components that would all fail the same way.
  if (path.size() >= PATH_MAX) return Fail(SystemError("mkdir", path, ENAMETOOLONG));

  // Up from the end to the deepest folder that exists, then down making each one,
  // in a loop: a path of any depth costs no stack. A parent that cannot be made
  // shows up again as the last mkdir's error.
  const std::string clean = CleanPath(path);
  std::vector<std::size_t> ends;  // where each missing parent's path ends in `clean`
  for (auto slash = clean.rfind('/'); slash != std::string::npos && slash > 0; slash = clean.rfind('/', slash - 1)) {
    if (::stat(clean.substr(0, slash).c_str(), &st) == 0) break;
    ends.push_back(slash);
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) (void)::mkdir(clean.substr(0, *end).c_str(), mode);

  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another writer may have made it between our stat and our mkdir.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, err));
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.c_str()), ::closedir);
  if (!listing) return Fail(SystemError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(SystemError("readdir", path, errno));
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  const UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return Fail(SystemError("open", from, errno));
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!target.valid()) return Fail(SystemError("open", to, errno));

  std::vector<char> chunk(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(source.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", from, errno));
    if (n == 0) break;
    if (!WriteAll(target.get(), chunk.data(), static_cast<std::size_t>(n))) return Fail(SystemError("write", to, errno));
  }
  if (target.close() != 0) return Fail(SystemError("close", to, errno));
  return {};
}

}  // namespace tpack
