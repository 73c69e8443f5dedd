// Writing ZIP through our own container writer (zip_writer.h) and Deflate
// pipeline (parallel_deflate.h).
//
// We run Deflate ourselves, on all cores, so each file is streamed through
// bounded buffers and the CRC is ours. Whether an entry is ZIP64 is decided up
// front from the file's size, and a file that grows past that while it is read
// is stopped there.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "file_replacement.h"
#include "parallel_deflate.h"
#include "progress_meter.h"
#include "tpack/archive.h"
#include "tpack/file_io.h"
#include "tpack/pack_lock.h"
#include "tpack/path.h"
#include "tpack/unique_fd.h"
#include "zip_writer.h"

namespace tpack {
namespace {

using detail::ProgressMeter;

// Deflate grows incompressible data by 5 bytes per stored block of up to 64 KiB;
// an entry whose sizes might reach 4 GiB gets ZIP64 records. The margin covers
// that growth many times over.
constexpr std::uint64_t kZip64Threshold = 0xffffffffull - (0xffffffffull >> 10) - (1u << 20);

bool needsZip64(std::uint64_t size) { return size >= kZip64Threshold; }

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

}  // namespace tpack
