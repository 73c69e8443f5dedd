// Replacing a file whole. The new content goes into a temporary file in the same
// folder, which takes the file's place by a rename once it is complete: a reader
// of the path opens the old file or the new one, never a mixture, an empty file
// or a half; a writer that fails leaves the old file as it was; and of writers
// that race, the last rename wins whole.
//
// Temporary files are named ".NAME.tpack-tmp-XXXXXXXX" (NAME the file's own name,
// cut to 200 bytes; eight random letters and digits), so that they can be told
// from the files of a pack and passed over while they come and go.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "tpack/error.h"

namespace tpack::detail {

inline constexpr std::string_view kTemporaryMarker = ".tpack-tmp-";

// Whether `name` (one path component) is such a temporary file.
bool isTemporaryName(std::string_view name);

class FileReplacement {
 public:
  // A temporary file, open read-write, beside the file that `path` names. A
  // symbolic link at `path` is followed, so the link stays and the file it leads
  // to is replaced. The file is created with `mode` less the umask when it is
  // new, and keeps its permission bits when it exists. Errors name `path`: a
  // missing or unwritable folder, a directory in the file's place, an existing
  // file this process may not write.
  static Result<FileReplacement> create(const std::string& path, mode_t mode);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  // Removes the temporary file unless it was committed.
  ~FileReplacement();

  int fd() const { return fd_; }
  // The file that is replaced: `path` with its links followed.
  const std::string& target() const { return target_; }

  // Closes the temporary file, flushed to the disk first when `durable`, and
  // renames it over the target. On failure the target stays as it was.
  Status commit(bool durable);

 private:
  FileReplacement(std::string path, std::string target, std::string temporary, int fd)
      : path_(std::move(path)), target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

  std::string path_;  // as the caller named it, for errors
  std::string target_;
  std::string temporary_;  // empty once committed or moved from
  int fd_;
};

}  // namespace tpack::detail
