// ZIP through minizip (the container) and zlib (Deflate).
//
// Entries are written in minizip's raw mode: we run Deflate ourselves, on all
// cores (parallel_deflate.h), so each file is streamed through bounded buffers,
// the CRC is ours, and minizip keeps the internal attributes zero. Passing no zip_fileinfo gives DOS time, date and
// external attributes zero. minizip writes a corrupt entry past 4 GiB unless told
// up front that it is ZIP64, so that is decided per entry from the file's size.
#include "tpack/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "tpack/file_io.h"
#include "tpack/path.h"
#include "file_replacement.h"
#include "parallel_deflate.h"
#include "unique_fd.h"

namespace tpack {
namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
constexpr uLong kUtf8NamesFlag = 0x800;  // general purpose bit 11: names are UTF-8
// "Made by" Windows NTFS, ZIP 2.0. With a DOS/FAT origin Info-ZIP's unzip reads
// names as code page 437 even when they are flagged UTF-8; with a Unix origin it
// and bsdtar would apply the zero attributes as mode 0600. NTFS with zero
// attributes gives UTF-8 names and the extractor's default modes everywhere.
constexpr uLong kVersionMadeBy = (10u << 8) | 20u;
constexpr int kDeflateMemLevel = 8;       // zlib's default

// Deflate can grow incompressible data by a few bytes per 16 KiB block; an entry
// whose sizes might reach 4 GiB gets ZIP64 records. The margin covers that growth.
constexpr std::uint64_t kZip64Threshold = 0xffffffffull - (0xffffffffull >> 10) - (1u << 20);

bool needsZip64(std::uint64_t size) { return size >= kZip64Threshold; }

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
    struct stat st{};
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

// minizip opens its file by name; this hands it the temporary file already
// open instead, so nothing else can be put in its place by name meanwhile.
voidpf ZCALLBACK openDescriptor(voidpf opaque, const void* /*name*/, int /*mode*/) {
  const int fd = ::fcntl(*static_cast<const int*>(opaque), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "w+b");
  if (stream == nullptr) ::close(fd);
  return stream;
}

zipFile openZipOnDescriptor(const std::string& path, int* fd) {
  zlib_filefunc64_def io{};
  fill_fopen64_filefunc(&io);
  io.zopen64_file = openDescriptor;
  io.opaque = fd;
  return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
}

// Files go in through the Deflate pipeline, which compresses them on its workers
// and hands the results back here, in order, as minizip raw entries.
class ZipWriter {
 public:
  static Result<std::unique_ptr<ZipWriter>> open(zipFile zip, std::string path) {
    std::unique_ptr<ZipWriter> writer(new ZipWriter(zip, std::move(path)));
    auto deflate = detail::ParallelDeflate::start({
        [w = writer.get()] { return w->beginEntry(); },
        [w = writer.get()](const unsigned char* data, std::size_t size) { return w->writeEntry(data, size); },
        [w = writer.get()](std::uint64_t size, std::uint32_t crc) { return w->endEntry(size, crc); },
    });
    if (!deflate) return Fail(deflate.error());
    writer->deflate_ = std::move(*deflate);
    return writer;
  }

  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter() { (void)finish(); }

  // Hands out what is still compressing, writes the central directory and closes
  // the file; later calls do nothing.
  Status finish() {
    if (zip_ == nullptr) return {};
    Status drained;
    if (deflate_) drained = deflate_->finish();
    deflate_.reset();
    const int rc = zipClose(zip_, nullptr);
    zip_ = nullptr;
    if (!drained) return drained;
    if (rc != ZIP_OK) return Fail(writeError(rc));
    return {};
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

  ZipWriter(zipFile zip, std::string path) : zip_(zip), path_(std::move(path)) {}

  Status beginEntry() {
    const auto& entry = pending_.front();
    const int rc = zipOpenNewFileInZip4_64(zip_, entry.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, /*raw=*/1, -MAX_WBITS,
                                           kDeflateMemLevel, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy,
                                           kUtf8NamesFlag, entry.zip64 ? 1 : 0);
    if (rc != ZIP_OK) return Fail(writeError(rc));
    return {};
  }

  Status writeEntry(const unsigned char* data, std::size_t size) {
    if (zipWriteInFileInZip(zip_, data, static_cast<unsigned>(size)) != ZIP_OK) {
      return Fail(SystemError("write", path_, errno));
    }
    return {};
  }

  Status endEntry(std::uint64_t size, std::uint32_t crc) {
    pending_.pop_front();
    const int rc = zipCloseFileInZipRaw64(zip_, size, crc);
    if (rc != ZIP_OK) return Fail(writeError(rc));
    return {};
  }

  Error writeError(int rc) const {
    if (rc == ZIP_ERRNO && errno != 0) return SystemError("write", path_, errno);
    return Error("zip: cannot write " + path_ + " (minizip error " + std::to_string(rc) + ")");
  }

  zipFile zip_;
  std::string path_;
  std::deque<PendingEntry> pending_;  // queued entries not yet closed, oldest first
  std::unique_ptr<detail::ParallelDeflate> deflate_;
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

// ---- Reading -----------------------------------------------------------------

Error readError(int rc, std::string_view archivePath) {
  switch (rc) {
    case UNZ_CRCERROR: return Error("zip: checksum error");
    case UNZ_BADZIPFILE: return Error("zip: not a valid zip file: " + std::string(archivePath));
    case Z_DATA_ERROR: return Error("zip: corrupt compressed data");
    case UNZ_ERRNO:
      if (errno != 0) return SystemError("read", archivePath, errno);
      [[fallthrough]];
    default: return Error("zip: cannot read " + std::string(archivePath) + " (minizip error " + std::to_string(rc) + ")");
  }
}

struct EntryInfo {
  std::string name;  // as stored
  std::uint64_t size = 0;
  bool directory = false;
};

class ZipReader {
 public:
  static Result<ZipReader> open(const std::string& path) {
    // minizip tells no reason when it cannot open; the file system can.
    if (const UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); !probe.valid()) {
      return Fail(SystemError("open", path, errno));
    }
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) return Fail("zip: not a valid zip file: " + path);
    return ZipReader(zip, path);
  }

  ZipReader(ZipReader&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)), path_(std::move(other.path_)) {}
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader() {
    if (zip_ != nullptr) unzClose(zip_);
  }

  // Calls `visit` for each entry in central-directory order until it returns
  // false or fails.
  Status forEachEntry(const std::function<Result<bool>(const EntryInfo&)>& visit) {
    int rc = unzGoToFirstFile(zip_);
    for (; rc == UNZ_OK; rc = unzGoToNextFile(zip_)) {
      auto info = currentInfo();
      if (!info) return Fail(info.error());
      auto more = visit(*info);
      if (!more) return Fail(more.error());
      if (!*more) return {};
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) return Fail(readError(rc, path_));
    return {};
  }

  // Streams the current entry to `sink`, then checks its size and CRC.
  Status readCurrent(const EntryInfo& info, const std::function<Status(const char*, std::size_t)>& sink) {
    int rc = unzOpenCurrentFile(zip_);
    if (rc != UNZ_OK) return Fail(readError(rc, path_));
    std::vector<char> chunk(kChunkSize);
    std::uint64_t total = 0;
    Status status;
    for (;;) {
      errno = 0;
      const int n = unzReadCurrentFile(zip_, chunk.data(), static_cast<unsigned>(chunk.size()));
      if (n < 0) {
        status = Fail(readError(n, path_));
        break;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      status = sink(chunk.data(), static_cast<std::size_t>(n));
      if (!status) break;
    }
    // minizip tests the CRC only once the declared size has been read whole.
    rc = unzCloseCurrentFile(zip_);
    if (!status) return status;
    if (total != info.size) return Fail("zip: " + info.name + ": entry shorter than its declared size");
    if (rc != UNZ_OK) return Fail(readError(rc, path_));
    return {};
  }

 private:
  ZipReader(unzFile zip, std::string path) : zip_(zip), path_(std::move(path)) {}

  Result<EntryInfo> currentInfo() {
    unz_file_info64 raw{};
    int rc = unzGetCurrentFileInfo64(zip_, &raw, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return Fail(readError(rc, path_));
    EntryInfo info;
    info.name.resize(raw.size_filename);
    rc = unzGetCurrentFileInfo64(zip_, &raw, info.name.data(), static_cast<uLong>(info.name.size()), nullptr, 0,
                                 nullptr, 0);
    if (rc != UNZ_OK) return Fail(readError(rc, path_));
    if (info.name.find('\0') != std::string::npos) return Fail("zip: entry name holds a NUL byte");
    info.size = raw.uncompressed_size;

    // Directories: a name ending in "/", or the attributes of the host that made
    // the entry (MS-DOS attributes for FAT, NTFS and VFAT, NTFS also under the 11
    // that some writers use for it; the Unix mode for Unix and macOS).
    const auto host = (raw.version >> 8) & 0xff;
    const bool dosDirectory = (host == 0 || host == 10 || host == 11 || host == 14) && (raw.external_fa & 0x10) != 0;
    const bool unixDirectory = (host == 3 || host == 19) && ((raw.external_fa >> 16) & S_IFMT) == S_IFDIR;
    info.directory = info.name.ends_with('/') || dosDirectory || unixDirectory;
    return info;
  }

  unzFile zip_;
  std::string path_;
};

bool isManifestEntry(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name == "manifest.json" || name.ends_with("/manifest.json");
}

}  // namespace

Status WriteZip(const std::string& projectDir, const std::string& archivePath, const Clock& clock) {
  if (auto rewritten = rewriteManifest(projectDir, clock); !rewritten) return rewritten;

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

  int archiveFd = archive->fd();
  zipFile zip = openZipOnDescriptor(archivePath, &archiveFd);
  if (zip == nullptr) return Fail(SystemError("open", archivePath, errno != 0 ? errno : EIO));
  auto writer = ZipWriter::open(zip, archivePath);
  if (!writer) return Fail(writer.error());  // the failed writer closed the file

  auto walked = walkFiles(projectDir, "", [&](const std::string& path, const std::string& name) -> Status {
    // Without blocking, and checked again on what was opened: the walk's regular
    // file may have been swapped for a FIFO since it looked.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return Fail(SystemError("open", path, errno));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return Fail(SystemError("fstat", path, errno));
    if (!S_ISREG(st.st_mode) || std::ranges::find(ours, FileIdentity{st.st_dev, st.st_ino}) != ours.end()) {
      return {};
    }
    return (*writer)->addFile(file.get(), path, name, st);
  });
  auto finished = (*writer)->finish();
  if (!walked) return walked;
  if (!finished) return finished;  // an archive whose central directory failed to land is no archive
  // Not flushed to the disk: a gigabyte archive would wait on its whole
  // write-back, and the rename already keeps readers from a partial one.
  return archive->commit(/*durable=*/false);
}

Result<Manifest> ReadManifestFromZip(const std::string& archivePath) {
  auto reader = ZipReader::open(archivePath);
  if (!reader) return Fail(reader.error());

  std::optional<Result<Manifest>> found;
  auto scanned = reader->forEachEntry([&](const EntryInfo& info) -> Result<bool> {
    if (!isManifestEntry(info.name)) return true;
    std::string text;
    auto read = reader->readCurrent(info, [&](const char* data, std::size_t size) {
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

Status ExtractZip(const std::string& archivePath, const std::string& destDir) {
  auto reader = ZipReader::open(archivePath);
  if (!reader) return Fail(reader.error());
  if (auto made = MakeDirs(destDir); !made) return made;

  const auto root = CleanPath(destDir);
  const auto inside = root.ends_with('/') ? root : root + "/";
  return reader->forEachEntry([&](const EntryInfo& info) -> Result<bool> {
    const auto target = JoinPath({destDir, info.name});
    if (target != root && !target.starts_with(inside)) return Fail("path traversal: " + info.name);

    if (info.directory) {
      (void)MakeDirs(target);  // a folder that cannot be made fails its files anyway
      return true;
    }
    if (const auto slash = target.rfind('/'); slash != std::string::npos && slash > 0) {
      if (auto made = MakeDirs(target.substr(0, slash)); !made) return Fail(made.error());
    }
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStreamedFileMode));
    if (!file.valid()) return Fail(SystemError("open", target, errno));
    auto copied = reader->readCurrent(info, [&](const char* data, std::size_t size) -> Status {
      if (!WriteAll(file.get(), data, size)) return Fail(SystemError("write", target, errno));
      return {};
    });
    const int closed = file.close();
    if (!copied) return Fail(copied.error());
    if (closed != 0) return Fail(SystemError("close", target, errno));
    return true;
  });
}

}  // namespace tpack
