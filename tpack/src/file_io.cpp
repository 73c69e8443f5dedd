#include "tpack/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "file_replacement.h"
#include "tpack/path.h"
#include "tpack/unique_fd.h"

namespace tpack {
namespace detail {
namespace {

constexpr std::size_t kTemporarySuffixLength = 8;
constexpr std::size_t kMaxNameInTemporary = 200;  // leaves room under NAME_MAX for the dot and the marker
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

bool isSuffixCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Eight letters and digits. getrandom keeps two threads or processes from
// drawing the same name; should it fail, the exclusive create still keeps a
// clash from doing harm, and the caller draws again.
std::string temporarySuffix() {
  static std::atomic<std::uint64_t> drawn{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40) ^ (drawn++ * 0x9e3779b97f4a7c15ull);
  }
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i, bits /= kAlphabet.size()) {
    suffix += kAlphabet[bits % kAlphabet.size()];
  }
  return suffix;
}

// `path` with the links of its last component followed, as open() would follow
// them; a dangling link gives the path it points to.
Result<std::string> followLinks(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n < 0) return Fail(SystemError("readlink", path, errno));
    if (static_cast<std::size_t>(n) == sizeof link) return Fail(SystemError("readlink", path, ENAMETOOLONG));
    const std::string_view leadsTo(link, static_cast<std::size_t>(n));
    // Relative to the link's folder; not cleaned, since ".." after a linked folder is not lexical.
    const auto slash = target.rfind('/');
    target = leadsTo.starts_with('/') || slash == std::string::npos
                 ? std::string(leadsTo)
                 : target.substr(0, slash + 1) + std::string(leadsTo);
  }
  return Fail(SystemError("open", path, ELOOP));
}

}  // namespace

bool isTemporaryName(std::string_view name) {
  const auto marker = name.rfind(kTemporaryMarker);
  if (!name.starts_with('.') || marker == std::string_view::npos || marker == 0) return false;
  const auto suffix = name.substr(marker + kTemporaryMarker.size());
  return suffix.size() == kTemporarySuffixLength && std::all_of(suffix.begin(), suffix.end(), isSuffixCharacter);
}

Result<FileReplacement> FileReplacement::create(const std::string& path, mode_t mode) {
  auto target = followLinks(path);
  if (!target) return Fail(target.error());

  // What opening the file for writing would have refused, refused before anything is written.
  struct stat existing {};
  const bool exists = ::lstat(target->c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return Fail(SystemError("open", path, EISDIR));
  if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(SystemError("open", path, errno));
  }

  const auto slash = target->rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target->substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
  const std::string prefix = folder + "." + name.substr(0, kMaxNameInTemporary) + std::string(kTemporaryMarker);
  for (int attempt = 0;; ++attempt) {
    auto temporary = prefix + temporarySuffix();
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST && attempt < 100) continue;
    if (fd < 0) return Fail(SystemError("open", path, errno));
    // The writer's mark of ownership, held until the file is renamed into place
    // or removed: a sweep after a crash removes only files nobody holds.
    (void)::flock(fd, LOCK_EX | LOCK_NB);

    FileReplacement replacement(path, std::move(*target), std::move(temporary), fd);
    // Keeping the old file's permission bits, as careful editors do: a file
    // someone made private stays private.
    if (exists && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      return Fail(SystemError("chmod", path, errno));
    }
    return replacement;
  }
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Status FileReplacement::commit(bool durable) {
  if (durable && ::fsync(fd_) != 0) return Fail(SystemError("fsync", path_, errno));
  // The close reports a deferred write error before the file takes its place;
  // a second descriptor keeps the ownership lock over the rename.
  const UniqueFd owner(::dup(fd_));
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail(SystemError("close", path_, errno));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Fail(SystemError("rename", path_, errno));
  temporary_.clear();
  return {};
}

}  // namespace detail

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  return ReadOpenFile(fd.get(), path);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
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
  auto file = detail::FileReplacement::create(path, mode);
  if (!file) return Fail(file.error());
  if (!WriteAll(file->fd(), bytes.data(), bytes.size())) return Fail(SystemError("write", path, errno));
  return file->commit(/*durable=*/true);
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
  struct stat st {};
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

void RemoveAbandonedTemporaries(const std::string& dir) {
  auto names = ListDir(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!detail::isTemporaryName(name)) continue;
    const auto path = JoinPath({dir, name});
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer holds it
    // A writer takes its lock a moment after it creates the file; one that
    // fresh may be in that moment.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(held.st_mtime) < kAbandonedAfter) {
      continue;
    }
    // Unlinked only while the name still holds what was checked.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      (void)::unlink(path.c_str());
    }
  }
}

namespace {

// "8 MiB", or the bytes when the bound is no whole number of MiB.
std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Error notRegularFile(const std::string& path) {
  return Error(path + " no es un archivo normal", std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegularFile(path));
  // O_NONBLOCK was for the open alone: the caller gets the descriptor that a
  // plain open of a regular file gives.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(SystemError("fcntl", path, errno));
  }
  return fd;
}

Status CopyFile(const std::string& from, const std::string& to, mode_t mode, std::uint64_t maxBytes) {
  auto source = OpenRegularFile(from);
  if (!source) return Fail(source.error());
  return CopyOpenFile(source->get(), from, to, mode, maxBytes);
}

Status CopyOpenFile(int source, const std::string& from, const std::string& to, mode_t mode, std::uint64_t maxBytes) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return Fail(SystemError("stat", from, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegularFile(from));
  const auto tooLarge = [&] {
    return Fail(Error(from + " pasa de " + sizeText(maxBytes), std::make_error_code(std::errc::file_too_large)));
  };
  // The size seen now spares a doomed copy; the count below is what holds the
  // bound, since a file may grow while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // Read whole before `to` changes, so copying a file onto itself, or failing
  // half-way, leaves it as it was.
  auto target = detail::FileReplacement::create(to, mode);
  if (!target) return Fail(target.error());

  std::vector<char> chunk(256 * 1024);
  std::uint64_t done = 0;
  for (;;) {
    // Near the bound only up to one byte past it is asked for: enough to tell.
    const std::uint64_t left = maxBytes - done;
    const std::size_t wanted = left >= chunk.size() ? chunk.size() : static_cast<std::size_t>(left) + 1;
    const ssize_t n = ::pread(source, chunk.data(), wanted, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", from, errno));
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (done > maxBytes) return tooLarge();
    if (!WriteAll(target->fd(), chunk.data(), static_cast<std::size_t>(n)))
      return Fail(SystemError("write", to, errno));
  }
  return target->commit(/*durable=*/true);
}

}  // namespace tpack
