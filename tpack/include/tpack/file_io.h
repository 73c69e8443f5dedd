// Whole-file reads and writes and directory creation, with the modes the pack
// formats use. Errors carry the operation, the path and the system's reason
// ("open /x/manifest.json: Permission denied") and keep the errno as code().
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tpack/error.h"

namespace tpack {

inline constexpr mode_t kDirMode = 0755;        // directories, parents included
inline constexpr mode_t kWholeFileMode = 0644;  // files written in one step
inline constexpr mode_t kStreamedFileMode = 0666;  // files streamed into

// The file's whole content.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file's content in place with `bytes`: created with `mode` (less the
// umask) when missing, else truncated and overwritten. Never a temporary file and
// a rename, so a reader may see the file empty or partial while it is written.
Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode = kWholeFileMode);

// The same for a file that holds a secret: an existing file of that name gets
// `mode` too, before the secret is written into it.
Status WritePrivateFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Creates the directory and every missing parent with `mode` (less the umask).
// An existing directory is success; an existing non-directory is an error.
Status MakeDirs(const std::string& path, mode_t mode = kDirMode);

// The names in a directory, "." and ".." left out, in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Streams the file at `from` into `to`, created with `mode` (less the umask) or
// truncated, in fixed-size chunks whatever the file's size.
Status CopyFile(const std::string& from, const std::string& to, mode_t mode = kWholeFileMode);

}  // namespace tpack
