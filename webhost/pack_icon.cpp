#include "pack_icon.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack_folder.h"
#include "tpack/unique_fd.h"

namespace webhost {
namespace {

constexpr std::string_view kIconName = "icon.png";

// The pack folder's name when `path` is WORKSPACE/NAME/icon.png, with NAME one
// plain component.
std::optional<std::string_view> packFolder(std::string_view workDir, std::string_view path) {
  if (workDir.empty() || !path.starts_with(workDir) || path.substr(workDir.size()).find('/') != 0) return std::nullopt;
  std::string_view rest = path.substr(workDir.size() + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash + 1) != kIconName) return std::nullopt;
  const auto folder = rest.substr(0, slash);
  if (folder.empty() || folder == "." || folder == ".." || folder.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return folder;
}

bool plainFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

std::string_view contentType(std::string_view bytes) {
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "image/png";
}

}  // namespace

tpack::Result<PackIcon> ReadPackIcon(std::string_view workDir, std::string_view path) {
  const auto folder = packFolder(workDir, path);
  if (!folder) return tpack::Fail(Refused("not a pack icon", path, EINVAL));

  const std::string_view folders[] = {*folder};
  auto dir = OpenPackFolder(workDir, folders, path);
  if (!dir) return tpack::Fail(dir.error());

  // Looked at before opening, so that a fifo or a device is never opened; the
  // open then makes sure it is still that file.
  struct stat seen {};
  if (::fstatat(dir->get(), kIconName.data(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return tpack::Fail(tpack::SystemError("open", path, errno));
  }
  if (!plainFile(seen)) return tpack::Fail(Refused("not a plain file", path, S_ISLNK(seen.st_mode) ? ELOOP : EINVAL));
  const tpack::UniqueFd file(
      ::openat(dir->get(), kIconName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return tpack::Fail(tpack::SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return tpack::Fail(tpack::SystemError("stat", path, errno));
  if (!plainFile(st) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) {
    return tpack::Fail(Refused("not a plain file", path, EINVAL));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxIconBytes) return tpack::Fail(Refused("icon too large", path, EFBIG));

  // Read to its end, whatever size was seen: a writer that does not replace
  // the file whole may still be at work on it.
  PackIcon icon;
  icon.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tpack::Fail(tpack::SystemError("read", path, errno));
    if (n == 0) break;
    if (icon.bytes.size() + static_cast<std::size_t>(n) > kMaxIconBytes) {
      return tpack::Fail(Refused("icon too large", path, EFBIG));
    }
    icon.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  icon.contentType = contentType(icon.bytes);
  return icon;
}

}  // namespace webhost
