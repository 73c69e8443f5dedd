/*
 * Stores browser uploads, each in a fresh folder named kUploadFolderPrefix plus 16 random token
 * characters. The folder holds a pack lock and an inner "upload" folder, which holds the file.
 * Upload::create makes these and records the folders' identities. write appends within a byte
 * bound. path hands out the file's path only while the file and both folders are still those made.
 * The destructor closes the file and removes both folders. Uploads is a mutex-guarded registry
 * keyed by increasing numeric ids, each handed out once by take and bounded to kMostWaiting by
 * dropping the oldest.
 */
#include "uploads.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "token/random_token.h"
#include "tpack/file_io.h"
#include "tpack/path.h"

namespace webhost {
namespace {

constexpr std::string_view kInner = "upload";

tpack::Error uploadError(std::string text, int code) {
  return tpack::Error(std::move(text), std::error_code(code, std::generic_category()));
}

// One path component of at most 255 bytes, with no separator of either kind and no NUL, since it
// is joined directly under the inner folder.
bool plainName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // For example, 8388608 gives "8 MiB" and 8388609 gives "8388609 bytes".
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// Whatever stands directly in `dir` (our file, or anything put beside or in
// its place: a link is removed, never followed), then `dir` itself, or a link
// put in its place. A folder planted deeper stays for the sweep.
void removeFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr) {
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // On Linux, unlinkat without AT_REMOVEDIR fails with EISDIR on a directory; that one is then
      // removed only if it is empty.
      if (::unlinkat(::dirfd(stream), entry->d_name, 0) != 0 && errno == EISDIR) {
        (void)::unlinkat(::dirfd(stream), entry->d_name, AT_REMOVEDIR);
      }
    }
    ::closedir(stream);
  } else if (fd >= 0) {
    ::close(fd);
  }
  // rmdir reports ENOTDIR when a link or file stands in the folder's place; it is then unlinked
  // itself, never followed.
  if (::rmdir(dir.c_str()) != 0 && errno == ENOTDIR) (void)::unlink(dir.c_str());
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` is still, without following a link, the folder made.
template <class Made>
bool stillFolder(const std::string& path, const Made& made) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == made.dev && st.st_ino == made.ino;
}

}  // namespace

tpack::Result<std::unique_ptr<Upload>> Upload::create(const std::string& workDir, std::string_view name,
                                                      std::uint64_t maxBytes) {
  if (!plainName(name)) return tpack::Fail(uploadError("nombre de archivo no válido: " + std::string(name), EINVAL));
  // An existing folder of the same name means a new random token: attempts 0 to 9 retry, and an
  // EEXIST on attempt 10 is reported as mkdir's error.
  for (int attempt = 0;; ++attempt) {
    auto random = token::randomToken();
    if (!random) return tpack::Fail(random.error());
    auto folder = tpack::JoinPath({workDir, std::string(kUploadFolderPrefix) + random->substr(0, 16)});
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return tpack::Fail(tpack::SystemError("mkdir", folder, errno));
    }
    auto owner = tpack::PackLock::AcquireNew(folder);
    if (!owner) {
      removeFolder(folder);
      return tpack::Fail(owner.error());
    }
    const auto inner = tpack::JoinPath({folder, kInner});
    auto file = tpack::JoinPath({inner, name});
    if (::mkdir(inner.c_str(), 0700) != 0) {
      const int err = errno;
      removeFolder(folder);
      return tpack::Fail(tpack::SystemError("mkdir", inner, err));
    }
    // O_EXCL with O_NOFOLLOW: the file must be new, and a link at that name fails the open instead
    // of being followed.
    tpack::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      const int err = errno;
      // Inner first, so that the outer folder holds no folder when its own entries are removed.
      removeFolder(inner);
      removeFolder(folder);
      return tpack::Fail(tpack::SystemError("open", file, err));
    }
    struct stat folderStat {};
    struct stat innerStat {};
    (void)::lstat(folder.c_str(), &folderStat);
    (void)::lstat(inner.c_str(), &innerStat);
    std::unique_ptr<Upload> upload(
        new Upload(std::move(folder), std::move(file), std::move(*owner), std::move(fd), maxBytes));
    // These identities are what path() later requires to be unchanged.
    upload->folderMade_ = {folderStat.st_dev, folderStat.st_ino};
    upload->innerMade_ = {innerStat.st_dev, innerStat.st_ino};
    return upload;
  }
}

Upload::~Upload() {
  // Closed before its folders are removed.
  fd_ = tpack::UniqueFd(-1);
  removeFolder(tpack::JoinPath({folder_, kInner}));
  removeFolder(folder_);
}

tpack::Status Upload::write(std::string_view part) {
  // Checked before any byte is written, so an oversized part writes nothing. For example, with an
  // 8 MiB bound and 8 MiB minus 1 written, a 2-byte part fails with EFBIG.
  if (written_ + part.size() > maxBytes_) {
    return tpack::Fail(uploadError("el archivo pasa de " + sizeText(maxBytes_), EFBIG));
  }
  // A short write loops on the rest; EINTR retries the same part.
  while (!part.empty()) {
    const ssize_t n = ::write(fd_.get(), part.data(), part.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tpack::Fail(tpack::SystemError("write", file_, errno));
    part.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

tpack::Result<std::string> Upload::path() const {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0) return tpack::Fail(tpack::SystemError("stat", file_, errno));
  // lstat: a link in the file's place is not the file, wherever it leads; and
  // the folders on the way must be the ones made, not links to others.
  const bool intact = ::lstat(file_.c_str(), &named) == 0 && S_ISREG(named.st_mode) && sameFile(named, held) &&
                      stillFolder(folder_, folderMade_) && stillFolder(tpack::JoinPath({folder_, kInner}), innerMade_);
  // ESTALE when anything on the way is no longer what create made.
  if (!intact) return tpack::Fail(uploadError("la subida cambió en el disco", ESTALE));
  return file_;
}

std::string Uploads::keep(std::shared_ptr<Upload> upload) {
  std::string id;
  {
    const std::lock_guard lock(mu_);
    // Taken under the lock so that no two uploads share an id; the lock is released first because
    // putBack locks mu_ itself.
    id = std::to_string(nextId_++);
  }
  putBack(id, std::move(upload));
  return id;
}

void Uploads::putBack(std::string id, std::shared_ptr<Upload> upload) {
  std::shared_ptr<Upload> dropped;  // removed once the lock is let go of
  const std::lock_guard lock(mu_);
  waiting_.emplace(id, std::move(upload));
  order_.push_back(id);
  while (waiting_.size() > kMostWaiting) {
    auto oldest = waiting_.find(order_.front());
    order_.pop_front();
    // An id in order_ with no waiting upload is popped and skipped.
    if (oldest == waiting_.end()) continue;
    dropped = std::move(oldest->second);
    waiting_.erase(oldest);
  }
}

std::shared_ptr<Upload> Uploads::take(std::string_view id) {
  const std::lock_guard lock(mu_);
  const auto found = waiting_.find(id);
  // An unknown or already taken id yields nullptr.
  if (found == waiting_.end()) return nullptr;
  auto upload = std::move(found->second);
  waiting_.erase(found);
  // Keeps order_ listing only waiting ids for eviction; this is linear in its size.
  std::erase(order_, std::string(id));
  return upload;
}

}  // namespace webhost
