// Whole-file reads and writes and directory creation, with the modes the pack
// formats use. Errors carry the operation, the path and the system's reason
// ("open /x/manifest.json: Permission denied") and keep the errno as code().
//
// Files are replaced whole, never rewritten in place: the new content goes into
// a temporary file beside the old one, named ".NAME.tpack-tmp-XXXXXXXX", is
// flushed to the disk and renamed over it. A reader meets the old file or the
// new one, never a mixture or a half; a failed write (a full disk) leaves the
// old file as it was and removes its temporary file; of two writers the last
// rename wins whole. The folder must be writable, since the new file is made
// there. A symbolic link in the file's place is followed: the link stays and the
// file it leads to is replaced. An existing file keeps its permission bits, and
// one this process may not write is refused as opening it would be. A writer
// killed at work leaves its temporary file: RemoveAbandonedTemporaries sweeps
// those.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace tpack {

inline constexpr mode_t kDirMode = 0755;  // directories, parents included
inline constexpr mode_t kWholeFileMode = 0644;  // files written in one step
inline constexpr mode_t kStreamedFileMode = 0666;  // files streamed into

// How long a temporary file nobody holds must have stood untouched before a
// sweep takes it for abandoned.
inline constexpr auto kAbandonedAfter = std::chrono::seconds(5);

// The file's whole content.
Result<std::string> ReadFile(const std::string& path);
// The rest of the open file `fd`, from where it stands; `path` names it in errors.
Result<std::string> ReadOpenFile(int fd, const std::string& path);

// Replaces the file with one holding `bytes`, created with `mode` (less the umask)
// when there was none.
Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode = kWholeFileMode);

// The same for a file that holds a secret, but written in place: an existing
// file of that name gets `mode` too, before the secret is written into it.
Status WritePrivateFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Creates the directory and every missing parent with `mode` (less the umask).
// An existing directory is success; an existing non-directory is an error.
Status MakeDirs(const std::string& path, mode_t mode = kDirMode);

// The names in a directory, "." and ".." left out, in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Removes the temporary files in `dir` (not below) that writers killed at work
// left behind. Each writer holds a lock on its temporary file until the file
// takes its place, so those nobody holds, and untouched for kAbandonedAfter,
// are abandoned; the others are some live writer's and stay. Failures are
// passed over: what cannot be removed now is tried at the next sweep.
void RemoveAbandonedTemporaries(const std::string& dir);

// Opens the file at `path` to be read, following links, when it is a regular
// file, as the opened descriptor says (never a look at the path before opening
// it, which another process may swap in between). The open does not wait: a
// fifo without a writer, a device or a socket is opened at once, refused, and
// never read, so it can neither hold the caller nor feed it endless bytes. The
// descriptor returned blocks as usual. Errors: the file system's ("open P: No
// such file or directory"), "P no es un archivo normal" (EINVAL) for anything
// but a regular file, a folder included.
Result<UniqueFd> OpenRegularFile(const std::string& path);

// No bound on the bytes a copy reads.
inline constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();

// Streams the file at `from` into the replacement of `to`, created with `mode`
// (less the umask) when there was none, in fixed-size chunks whatever the file's
// size. `from` is opened by OpenRegularFile and read to its end before `to`
// changes, so a file copied onto itself, or a source that is refused or fails
// to read, leaves `to` as it was. A source of more than `maxBytes` is refused
// with "P pasa de N MiB" (EFBIG), counted as it is read: a file that grows
// while it is copied stops the copy at the bound.
Status CopyFile(const std::string& from, const std::string& to, mode_t mode = kWholeFileMode,
                std::uint64_t maxBytes = kAnySize);

// The same from a regular file the caller has open (`from` names it in
// errors): its bytes from the first, whatever the descriptor's offset, read
// with pread so the offset stays as it was.
Status CopyOpenFile(int source, const std::string& from, const std::string& to, mode_t mode = kWholeFileMode,
                    std::uint64_t maxBytes = kAnySize);

}  // namespace tpack
