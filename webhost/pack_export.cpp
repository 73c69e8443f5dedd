/*
 * Opens for reading a file that a path names as workDir/FOLDER/exports/NAME, after checking the
 * path's shape with string tests alone. The folder and its exports directory are opened through
 * OpenPackFolder, and the file is opened relative to that directory, refusing a symbolic link or
 * anything but a regular file. The open descriptor comes back with the file's name.
 */
#include "pack_export.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "pack_folder.h"

namespace webhost {
namespace {

constexpr std::string_view kExports = "exports";

// One path component that is neither this directory nor its parent and holds no NUL.
bool plainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

}  // namespace

tpack::Result<ExportedFile> OpenExportedFile(std::string_view workDir, std::string_view path) {
  const auto shape = [&] { return tpack::Fail(Refused("not an exported file", path, EINVAL)); };
  // The character after workDir must be "/": with workDir "/w", "/wx/p/exports/a" is refused.
  if (workDir.empty() || !path.starts_with(workDir) || path.substr(workDir.size()).find('/') != 0) return shape();
  std::string_view rest = path.substr(workDir.size() + 1);
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return shape();
  const auto folder = rest.substr(0, first);
  rest.remove_prefix(first + 1);
  if (!rest.starts_with(kExports) || rest.substr(kExports.size()).find('/') != 0) return shape();
  const auto name = rest.substr(kExports.size() + 1);
  // From "/w/p/exports/a.zip" come folder "p" and name "a.zip"; a trailing slash leaves the name
  // empty, so it is refused.
  if (!plainComponent(folder) || !plainComponent(name) || name.find('/') != std::string_view::npos) return shape();

  const std::string_view folders[] = {folder, kExports};
  auto dir = OpenPackFolder(workDir, folders, path);
  if (!dir) return tpack::Fail(dir.error());
  const std::string file(name);
  // O_NONBLOCK: a fifo put there is opened at once and refused below, never waited on.
  tpack::UniqueFd fd(::openat(dir->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return tpack::Fail(Refused("not a plain file", path, ELOOP));
    return tpack::Fail(tpack::SystemError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tpack::Fail(tpack::SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return tpack::Fail(Refused("not a plain file", path, EINVAL));
  // Reads block as usual from here on.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return ExportedFile{std::move(fd), file};
}

}  // namespace webhost
