// Reading ZIP through our own reader (zip_reader.h), which refuses hostile
// archives when it opens them, before anything is extracted.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sys/statvfs.h>
#include <utility>

#include "confined_dir.h"
#include "progress_meter.h"
#include "tpack/archive.h"
#include "tpack/file_io.h"
#include "tpack/path.h"
#include "zip_reader.h"

namespace tpack {

Error CancelledError() { return Error("cancelado", std::make_error_code(std::errc::operation_canceled)); }

namespace {

using detail::ProgressMeter;
using detail::ZipEntry;

// A manifest is read whole; past this size it is no manifest but an attack.
constexpr std::uint64_t kMaxManifestBytes = 64 << 20;
// Entry names past these limits name no file a pack needs; they only make deep trees.
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxNameComponents = 256;
// Free space kept beyond the declared sizes, for the file system's own records.
constexpr std::uint64_t kSpaceMargin = 1 << 20;

bool isManifestEntry(std::string_view path) { return path == "manifest.json" || path.ends_with("/manifest.json"); }

// Where an entry lands beneath the destination: its path cleaned, a leading "/"
// dropped, "" for the destination itself; nullopt when it climbs out.
std::optional<std::string> pathInside(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  auto clean = CleanPath(path);
  if (clean == ".") return std::string();
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

Status checkNameLimits(const ZipEntry& entry) {
  std::size_t components = 0;
  std::string_view rest = entry.path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (slash != 0) ++components;
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (components > kMaxNameComponents) {
    return Fail("zip: entry name deeper than " + std::to_string(kMaxNameComponents) +
                " components: " + detail::ShortEntryName(entry.name));
  }
  if (entry.name.size() > kMaxNameBytes) {
    return Fail("zip: entry name longer than " + std::to_string(kMaxNameBytes) +
                " bytes: " + detail::ShortEntryName(entry.name));
  }
  return {};
}

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// What the files of an archive will take on disk, from the sizes it declares.
struct SpaceNeeded {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Each file may take a block more than its size, and the margin stays free. An
// archive of folders only, and a file system that cannot tell its free space,
// are not held to it.
Status checkFreeSpace(int dirFd, const std::string& destDir, const SpaceNeeded& needed) {
  struct statvfs fs {};
  if (needed.files == 0 || ::fstatvfs(dirFd, &fs) != 0) return {};
  const std::uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  std::uint64_t perFiles = 0;
  if (__builtin_mul_overflow(needed.files, block, &perFiles)) perFiles = UINT64_MAX;
  const auto total = addSaturating(addSaturating(needed.bytes, perFiles), kSpaceMargin);
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(fs.f_bavail), block, &available)) available = UINT64_MAX;
  if (total <= available) return {};
  return Fail(Error("zip: not enough space in " + destDir + ": the entries need " + std::to_string(total) + " bytes, " +
                        std::to_string(available) + " are free",
                    std::make_error_code(std::errc::no_space_on_device)));
}

}  // namespace

Result<Manifest> ReadManifestFromZip(const std::string& archivePath) {
  auto reader = detail::ZipReader::open(archivePath);
  if (!reader) return Fail(reader.error());

  std::optional<Result<Manifest>> found;
  auto scanned = reader->forEachEntry([&](const ZipEntry& entry) -> Result<bool> {
    if (!isManifestEntry(entry.path)) return true;
    if (auto readable = detail::CheckReadable(entry); !readable) return Fail(readable.error());
    if (entry.size > kMaxManifestBytes) {
      return Fail("zip: " + detail::ShortEntryName(entry.name) + ": " + std::to_string(entry.size) +
                  " bytes, over the 64 MiB a manifest may hold");
    }
    auto text = reader->readWhole(entry, kMaxManifestBytes);
    if (!text) return Fail(text.error());
    found = ParseManifest(*text);
    return false;
  });
  if (!scanned) return Fail(scanned.error());
  if (!found) return Fail("manifest.json no encontrado en " + archivePath);
  if (*found && (*found)->Format.empty()) (*found)->Format = kFormatName;
  return std::move(*found);
}

Status ExtractZip(const std::string& archivePath, const std::string& destDir, const ArchiveOptions& options) {
  if (options.stop.stop_requested()) return Fail(CancelledError());
  auto reader = detail::ZipReader::open(archivePath);
  if (!reader) return Fail(reader.error());

  // What refuses the archive as a whole is found before anything is written.
  SpaceNeeded needed;
  auto checked = reader->forEachEntry([&](const ZipEntry& entry) -> Result<bool> {
    if (options.stop.stop_requested()) return Fail(CancelledError());
    if (auto fits = checkNameLimits(entry); !fits) return Fail(fits.error());
    if (entry.directory) return true;
    if (auto readable = detail::CheckReadable(entry); !readable) return Fail(readable.error());
    needed.bytes = addSaturating(needed.bytes, entry.size);
    ++needed.files;
    return true;
  });
  if (!checked) return checked;

  if (auto made = MakeDirs(destDir); !made) return made;
  auto dest = detail::ConfinedDir::open(destDir);
  if (!dest) return Fail(dest.error());
  if (auto room = checkFreeSpace(dest->fd(), destDir, needed); !room) return room;

  ProgressMeter meter(options, needed.bytes);
  auto extracted = reader->forEachEntry([&](const ZipEntry& entry) -> Result<bool> {
    if (auto going = meter.advance(0, entry.path); !going) return Fail(going.error());
    const auto relative = pathInside(entry.path);
    if (!relative) return Fail("path traversal: " + entry.name);
    if (entry.directory) {
      (void)dest->makeDirs(*relative);  // a folder that cannot be made fails its files anyway
      return true;
    }
    const auto target = JoinPath({destDir, *relative});
    if (relative->empty()) return Fail(SystemError("open", target, EISDIR));
    auto file = dest->createFile(*relative, kStreamedFileMode);
    if (!file) {
      if (file.error().code() == std::errc::too_many_symbolic_link_levels) {
        return Fail(Error::Wrap("zip: " + detail::ShortEntryName(entry.name), file.error()));
      }
      return Fail(file.error());
    }
    auto copied = reader->read(entry, [&](const char* data, std::size_t size) -> Status {
      if (!WriteAll(file->get(), data, size)) return Fail(SystemError("write", target, errno));
      return meter.advance(size, entry.path);
    });
    const int closed = file->close();
    if (!copied) return Fail(copied.error());
    if (closed != 0) return Fail(SystemError("close", target, errno));
    return true;
  });
  if (!extracted) return extracted;
  meter.finish();
  return {};
}

ZipArchive::ZipArchive(std::unique_ptr<detail::ZipReader> reader) : reader_(std::move(reader)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::Open(const std::string& path) {
  auto reader = detail::ZipReader::open(path);
  if (!reader) return Fail(reader.error());
  return ZipArchive(std::make_unique<detail::ZipReader>(std::move(*reader)));
}

Result<ZipArchive> ZipArchive::Open(int fd, const std::string& path) {
  auto reader = detail::ZipReader::open(fd, path);
  if (!reader) return Fail(reader.error());
  return ZipArchive(std::make_unique<detail::ZipReader>(std::move(*reader)));
}

Result<std::optional<std::string>> ZipArchive::readEntry(std::string_view name, std::uint64_t maxBytes) const {
  std::optional<std::string> content;
  auto scanned = reader_->forEachEntry([&](const ZipEntry& entry) -> Result<bool> {
    if (entry.name != name) return true;
    auto text = reader_->readWhole(entry, maxBytes);
    if (!text) return Fail(text.error());
    content = std::move(*text);
    return false;
  });
  if (!scanned) return Fail(scanned.error());
  return content;
}

}  // namespace tpack
