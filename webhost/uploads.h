// Files the page in a browser sends for an operation that would open a file
// dialog in the window (an archive to import, a picture for an icon): the
// browser's own picker chooses the file, the page uploads it, and the call that
// follows finds it as its dialog's answer.
//
// Each upload is streamed, never held whole, into a folder of its own at the
// top of the workspace, "_import_upload-RANDOM/upload/NAME": NAME is the file's
// own name (the legacy import names a pack after it), RANDOM makes the folder
// new, so that nothing planted beforehand stands in the way. The folder is
// held with a pack lock for as long as the upload lives, as an import's
// staging folder is; a host that dies leaves it unheld, and the sweep at the
// next start removes it as an abandoned import. The nested "upload" folder
// keeps a file named manifest.json from making the folder look like a pack.
//
// An upload lives until a call takes it (and the call has returned, unless
// the call stopped to ask and the upload was put back for the answer), until
// it is cut off midway, or until the host stops; its folder goes with it.
//
// Errors are Spanish, for the page's status bar: "nombre de archivo no
// válido: NAME" (EINVAL), "el archivo pasa de N MiB" (EFBIG), "la subida
// cambió en el disco" (ESTALE) for a file swapped under the upload, and the
// file system's ("mkdir P: No space left on device").
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tpack/error.h"
#include "tpack/pack_lock.h"
#include "tpack/unique_fd.h"

namespace webhost {

// A folder whose name begins so is an import's, for the studio's sweep.
inline constexpr std::string_view kUploadFolderPrefix = "_import_upload-";

class Upload {
 public:
  // A new, empty upload of the file named `name` in `workDir`, taking up to
  // `maxBytes`. The name must be one plain path component.
  static tpack::Result<std::unique_ptr<Upload>> create(const std::string& workDir, std::string_view name,
                                                       std::uint64_t maxBytes);
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Appends the next part of the file.
  tpack::Status write(std::string_view part);
  // The file's path, once it is whole, after making sure that what the path
  // names is still the file written (a link or another file put in its place,
  // or in its folder's, is refused).
  tpack::Result<std::string> path() const;

 private:
  Upload(std::string folder, std::string file, tpack::PackLock owner, tpack::UniqueFd fd, std::uint64_t maxBytes)
      : folder_(std::move(folder)),
        file_(std::move(file)),
        owner_(std::move(owner)),
        fd_(std::move(fd)),
        maxBytes_(maxBytes) {}

  // The device and inode of each folder on the way, as made.
  struct Made {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Made folderMade_, innerMade_;

  std::string folder_;  // _import_upload-RANDOM
  std::string file_;  // its upload/NAME
  tpack::PackLock owner_;
  tpack::UniqueFd fd_;
  std::uint64_t maxBytes_;
  std::uint64_t written_ = 0;
};

// The uploads that wait for their call, by id. Threads: any, at once.
class Uploads {
 public:
  // Keeps `upload`; its id. Past kMostWaiting the oldest waiting one is dropped:
  // a page that uploads and never calls does not fill the disk.
  std::string keep(std::shared_ptr<Upload> upload);
  // The upload of that id, now the caller's, or nothing (unknown, or taken).
  std::shared_ptr<Upload> take(std::string_view id);
  // Puts back an upload taken under `id`, for a call that follows up on the
  // one that took it (an import that stopped to ask before replacing a pack
  // imports the same file once answered). Bounded as keep() is.
  void putBack(std::string id, std::shared_ptr<Upload> upload);

  static constexpr std::size_t kMostWaiting = 8;

 private:
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::string, std::shared_ptr<Upload>, std::less<>> waiting_;
  std::deque<std::string> order_;  // ids, oldest first
};

}  // namespace webhost
