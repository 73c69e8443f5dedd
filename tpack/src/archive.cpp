// Writing ZIP through our own container writer (zip_writer.h) and Deflate
// pipeline (parallel_deflate.h); reading through our own reader (zip_reader.h),
// which refuses hostile archives before extracting.
//
// We run Deflate ourselves, on all cores, so each file is streamed through
// bounded buffers and the CRC is ours. Whether an entry is ZIP64 is decided up
// front from the file's size, and a file that grows past that while it is read
// is stopped there.
#include "tpack/archive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>
#include <vector>

#include "confined_dir.h"
#include "file_replacement.h"
#include "parallel_deflate.h"
#include "tpack/file_io.h"
#include "tpack/pack_lock.h"
#include "tpack/path.h"
#include "tpack/unique_fd.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace tpack {
namespace {

// Deflate grows incompressible data by 5 bytes per stored block of up to 64 KiB;
// an entry whose sizes might reach 4 GiB gets ZIP64 records. The margin covers
// that growth many times over.
constexpr std::uint64_t kZip64Threshold = 0xffffffffull - (0xffffffffull >> 10) - (1u << 20);

bool needsZip64(std::uint64_t size) { return size >= kZip64Threshold; }

// Counts the bytes an operation has worked through, reports them no more often
// than the caller asked, and turns a requested stop into the operation's error.
// Lives on the operation's own thread.
class ProgressMeter {
 public:
  ProgressMeter(const ArchiveOptions& options, std::uint64_t total) : options_(options), total_(total) {}

  Status advance(std::uint64_t bytes, std::string_view file) {
    if (options_.stop.stop_requested()) return Fail(CancelledError());
    done_ += bytes;
    if (file != file_) file_ = file;
    if (!options_.progress) return {};
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < ArchiveOptions::kProgressInterval) return {};
    report(now);
    return {};
  }

  // The last report of a run that succeeded: everything done, under the last
  // file's name.
  void finish() {
    total_ = std::max(total_, done_);
    done_ = total_;
    if (options_.progress) report(std::chrono::steady_clock::now());
  }

 private:
  void report(std::chrono::steady_clock::time_point now) {
    reported_ = true;
    lastReport_ = now;
    options_.progress({done_, std::max(total_, done_), file_});
  }

  const ArchiveOptions& options_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReport_;
  std::string file_;
};

// ---- Writing -----------------------------------------------------------------

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Visits the files under `dir` depth-first, names in byte order within each
// folder. Folders are descended into, never through a link. Regular files and
// links to regular files are visited; everything else is passed over: FIFOs,
// sockets and devices (opening one may block or act), links to folders (the
// folder is not archived twice, nor a loop followed) and dangling links, as are
// the temporary files of writers at work here, which are renamed away at any
// moment. `relative` is the path of `dir` inside the walk's root, "" at the root.
using FileVisitor = std::function<Status(const std::string& path, const std::string& relative)>;

Status walkFiles(const std::string& dir, const std::string& relative, const FileVisitor& visit) {
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    if (detail::isTemporaryName(name)) continue;
    const auto path = dir + "/" + name;
    const auto entryName = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(SystemError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto walked = walkFiles(path, entryName, visit); !walked) return walked;
      continue;
    }
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;  // dangling
    if (!S_ISREG(st.st_mode)) continue;
    if (auto visited = visit(path, entryName); !visited) return visited;
  }
  return {};
}

// Files go in through the Deflate pipeline, which compresses them on its workers
// and hands the results back here, in order, as the archive's entries.
class ArchiveWriter {
 public:
  // Writes at the start of `fd`, the archive `path`. `meter` is told of every
  // piece written, under the name of its entry; it outlives the writer.
  static Result<std::unique_ptr<ArchiveWriter>> open(int fd, std::string path, ProgressMeter& meter, unsigned workers) {
    std::unique_ptr<ArchiveWriter> writer(new ArchiveWriter(fd, std::move(path), meter));
    auto deflate = detail::ParallelDeflate::start(
        {
            [w = writer.get()] { return w->beginEntry(); },
            [w = writer.get()](const unsigned char* data, std::size_t size) { return w->zip_.write(data, size); },
            [w = writer.get()](std::uint64_t size, std::uint32_t crc) { return w->endEntry(size, crc); },
            [w = writer.get()](std::uint64_t inputBytes) { return w->meter_.advance(inputBytes, w->currentName_); },
        },
        workers);
    if (!deflate) return Fail(deflate.error());
    writer->deflate_ = std::move(*deflate);
    return writer;
  }

  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Hands out what is still compressing and writes the central directory;
  // later calls do nothing.
  Status finish() {
    if (!deflate_) return {};
    Status drained = deflate_->finish();
    deflate_.reset();
    auto finished = zip_.finish();
    if (!drained) return drained;
    return finished;
  }

  // Queues one Deflate entry named `name` holding the open regular file `fd`
  // (`path`, `st` its status). Whatever happens while reading, the entry is
  // closed with what it holds, so that the archive stays well-formed.
  Status addFile(int fd, const std::string& path, const std::string& name, const struct stat& st) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool zip64 = needsZip64(static_cast<std::uint64_t>(st.st_size));
    pending_.push_back({name, zip64});
    return deflate_->addFile(fd, path, zip64 ? UINT64_MAX : kZip64Threshold - 1,
                             "zip: " + path + " grew past 4 GiB while it was archived");
  }

 private:
  struct PendingEntry {
    std::string name;
    bool zip64 = false;
  };

  ArchiveWriter(int fd, std::string path, ProgressMeter& meter) : zip_(fd, std::move(path)), meter_(meter) {}

  Status beginEntry() {
    const auto& entry = pending_.front();
    currentName_ = entry.name;
    return zip_.beginEntry(entry.name, entry.zip64);
  }

  Status endEntry(std::uint64_t size, std::uint32_t crc) {
    pending_.pop_front();
    return zip_.endEntry(size, crc);
  }

  detail::ZipWriter zip_;
  std::deque<PendingEntry> pending_;  // queued entries not yet closed, oldest first
  ProgressMeter& meter_;
  std::string currentName_;  // the entry being written, named in progress reports
  std::unique_ptr<detail::ParallelDeflate> deflate_;  // last: its workers stop before the rest goes
};

// Reads, normalises and saves the project's manifest as an export wants it.
Status rewriteManifest(const std::string& projectDir, const Clock& clock) {
  const auto path = JoinPath({projectDir, "manifest.json"});
  auto text = ReadFile(path);
  if (!text) return Fail(Error::Wrap("leer manifest", text.error()));
  auto manifest = ParseManifest(*text);
  if (!manifest) return Fail(Error::Wrap("parse manifest", manifest.error()));

  manifest->Format = kFormatName;
  manifest->FormatVersion = kFormatVersion;
  if (manifest->Updater.URL.empty() && !manifest->ID.empty()) manifest->Updater = DefaultUpdater(manifest->ID);
  return SaveManifest(path, *manifest, clock);  // stamps updated_at
}

}  // namespace

Error CancelledError() { return Error("cancelado", std::make_error_code(std::errc::operation_canceled)); }

Status WriteZip(const std::string& projectDir, const std::string& archivePath, const Clock& clock,
                const ArchiveOptions& options) {
  if (options.stop.stop_requested()) return Fail(CancelledError());
  {
    // The stamp is a read and a write of the manifest: under the pack's lock,
    // held for that alone. The archive then takes each file as it stands, a
    // manifest saved meanwhile included, since every file is replaced whole.
    auto lock = PackLock::Acquire(projectDir, options.stop);
    if (!lock && lock.error().code() == std::errc::operation_canceled) return Fail(lock.error());
    if (!lock) return Fail(Error::Wrap("leer manifest", lock.error()));
    if (auto rewritten = rewriteManifest(projectDir, clock); !rewritten) return rewritten;
  }

  // The total is known before the first byte: a walk that only looks at sizes,
  // a few milliseconds beside the compression of a pack.
  std::uint64_t total = 0;
  if (options.progress) {
    auto sized = walkFiles(projectDir, "", [&](const std::string& path, const std::string&) -> Status {
      if (struct stat st{}; ::stat(path.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
      return {};
    });
    if (!sized) return sized;
  }
  ProgressMeter meter(options, total);

  const auto slash = archivePath.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirs(archivePath.substr(0, slash)); !made) return made;
  }
  // The archive grows under a temporary name beside its place and takes that
  // place only once complete, so a failed export leaves no half archive and the
  // archive an earlier export left there (which the update feed digests) stays.
  auto archive = detail::FileReplacement::create(archivePath, kStreamedFileMode);
  if (!archive) return Fail(archive.error());

  // The archive may lie inside the project (its exports folder), or a link there
  // may lead to it. The walk passes over the archive being written and the one
  // it replaces, known by the identity of what is opened, however it is reached.
  std::vector<FileIdentity> ours;
  if (struct stat st{}; ::fstat(archive->fd(), &st) == 0) ours.push_back({st.st_dev, st.st_ino});
  if (struct stat st{}; ::stat(archive->target().c_str(), &st) == 0) ours.push_back({st.st_dev, st.st_ino});

  auto writer = ArchiveWriter::open(archive->fd(), archivePath, meter, options.workers);
  if (!writer) return Fail(writer.error());

  auto walked = walkFiles(projectDir, "", [&](const std::string& path, const std::string& name) -> Status {
    // Without blocking, and checked again on what was opened: the walk's regular
    // file may have been swapped for a FIFO since it looked.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (options.stop.stop_requested()) return Fail(CancelledError());
    if (!file.valid()) return Fail(SystemError("open", path, errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Fail(SystemError("fstat", path, errno));
    if (!S_ISREG(st.st_mode) || std::ranges::find(ours, FileIdentity{st.st_dev, st.st_ino}) != ours.end()) {
      return {};
    }
    return (*writer)->addFile(file.get(), path, name, st);
  });
  auto finished = (*writer)->finish();
  if (!walked) return walked;
  if (!finished) return finished;  // an archive whose central directory failed to land is no archive
  if (options.stop.stop_requested()) return Fail(CancelledError());
  meter.finish();
  // Not flushed to the disk: a gigabyte archive would wait on its whole
  // write-back, and the rename already keeps readers from a partial one.
  return archive->commit(/*durable=*/false);
}

// ---- Reading -----------------------------------------------------------------

namespace {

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
    // The reader stops at the declared size, so the text never passes the limit.
    std::string text;
    auto read = reader->read(entry, [&](const char* data, std::size_t size) {
      text.append(data, size);
      return Status{};
    });
    if (!read) return Fail(read.error());
    found = ParseManifest(text);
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

}  // namespace tpack
