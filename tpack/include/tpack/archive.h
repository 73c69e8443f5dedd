// The .tpack archive: a ZIP of a pack's whole project directory with its
// manifest.json at the root.
//
// Written archives are plain and reproducible: one Deflate entry per file (empty
// files too; data Deflate cannot shrink is held in its stored blocks) in
// depth-first byte order, names joined with "/" and flagged UTF-8,
// DOS time and date zero, attributes zero, no extra fields, no comments; ZIP64
// only for an entry that needs it. Every file is streamed, so memory stays
// bounded whatever the pack's size.
//
// Reading accepts what other tools make: backslashes for "/", directory entries,
// data descriptors, ZIP64 in all its forms, bytes before the archive, stored and
// Deflate entries, no entries at all. It refuses what only an attack makes, before
// anything is written: entries whose data overlap or run into the central
// directory, more than a million entries, names deeper than 256 components or
// longer than 4096 bytes, more declared bytes than the destination has room for,
// a manifest over 64 MiB. Entry data is counted as it inflates and stopped as
// soon as it passes its declared size. Extraction never writes outside its
// destination, not even through links that already stand in it.
//
// Errors: "leer manifest: %w" and "parse manifest: %w" from WriteZip,
// "manifest.json no encontrado en %s", "path traversal: %s" and "cancelado"
// (code operation_canceled) when the caller stops the work; the rest are the
// file system's ("open PATH: reason") and the ZIP layer's ("zip: checksum error",
// "zip: the data of A and B overlap").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tpack/clock.h"
#include "tpack/error.h"
#include "tpack/manifest.h"

namespace tpack {

namespace detail {
class ZipReader;
}

// How far an export or extraction has come, in bytes of the files' contents
// (uncompressed): `total` is known before the first byte (the walk's file sizes,
// the archive directory's declared sizes), `done` never decreases, and `file` is
// the entry being worked on.
struct ArchiveProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string_view file;
};

// What a caller may watch and stop of a long archive operation. `progress` runs
// on the calling thread, at most every kProgressInterval and once more at the
// end of a successful run with done == total (a file that grew while it was
// read raises total to done). A stop requested through `stop` ends the work
// at the next chunk (a MiB at most) with the error "cancelado", cleaned up as
// any other failure.
//
// `workers` is how many threads compress an export, 0 for one per core the
// process may use (at most 8); the archive's bytes are the same for any number.
struct ArchiveOptions {
  static constexpr auto kProgressInterval = std::chrono::milliseconds(100);
  std::function<void(const ArchiveProgress&)> progress;
  std::stop_token stop;
  unsigned workers = 0;
};

// The error of a stopped operation: "cancelado", code operation_canceled.
Error CancelledError();

// Rewrites projectDir/manifest.json (format fields, updated_at, the default
// updater when the URL is empty and the id is not) under the pack's lock
// (pack_lock.h), then archives every regular
// file of projectDir, and every link to one, into archivePath, creating its
// folder. FIFOs, sockets, devices, links to folders, dangling links and the
// temporary files of writers at work (file_io.h) are passed over, and so are the
// archive being written and the one it replaces, also when a link leads to them.
// The archive is written under a temporary name beside archivePath and renamed
// into place once complete: on any failure it is removed, and whatever file was
// at archivePath stays as it was.
Status WriteZip(const std::string& projectDir, const std::string& archivePath, const Clock& clock = SystemClock(),
                const ArchiveOptions& options = {});

// The manifest of the first entry, in central-directory order, named
// "manifest.json" or ending in "/manifest.json" (backslashes read as "/"); an
// empty format reads as "tpack". A manifest declared over 64 MiB is refused
// unread.
Result<Manifest> ReadManifestFromZip(const std::string& archivePath);

// Extracts every entry into destDir (created with its parents), in
// central-directory order, stopping at the first failure; what was extracted
// before it stays. An archive refused as a whole (above) writes nothing. Names
// are read with backslashes as "/", and one that climbs out of destDir fails
// with "path traversal: NAME". No link beneath destDir is followed: one standing
// where a folder is needed fails the entry, one standing where the file goes is
// replaced by the file, as is a file with other hard links. Files get mode 0666
// less the umask; the archive's own permissions and times are not applied, and
// a symbolic link entry becomes a plain file holding the link's text.
Status ExtractZip(const std::string& archivePath, const std::string& destDir, const ArchiveOptions& options = {});

// A ZIP archive opened to read single entries whole, such as the metadata
// files of a mod's jar, under the checks above: an archive refused as a whole
// fails Open, and an entry's data is stopped at its declared size.
class ZipArchive {
 public:
  // Opens the archive at `path`, which must be a regular file (OpenRegularFile).
  static Result<ZipArchive> Open(const std::string& path);
  // The same through a descriptor the caller has open and keeps: it is read
  // with pread from its first byte, its offset left as it was, and must stay
  // open as long as the archive. `path` names it in errors.
  static Result<ZipArchive> Open(int fd, const std::string& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // The data of the first entry, in central-directory order, named exactly
  // `name` as stored (case counts, and a backslash is no "/"); nothing when
  // there is none. An entry declared over `maxBytes` fails unread with "zip:
  // NAME: N bytes, over the limit of M" (code file_too_large); a damaged one
  // fails with the ZIP layer's error ("zip: checksum error").
  Result<std::optional<std::string>> readEntry(std::string_view name, std::uint64_t maxBytes) const;

 private:
  explicit ZipArchive(std::unique_ptr<detail::ZipReader> reader);

  std::unique_ptr<detail::ZipReader> reader_;  // never null but once moved from
};

}  // namespace tpack
