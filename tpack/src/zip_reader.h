// Reading ZIP archives, for the archive operations (archive_read.cpp).
//
// Our own parse of the end records and the central directory, and the entry data
// through zlib's raw inflate or a stored copy. An archive is read as other tools
// read it (ZIP64 records, data descriptors, bytes before the archive, no entries
// at all), but hostile ones are refused when opened: more than kMaxZipEntries
// entries, a directory that does not fit the file, or entries whose data overlap
// one another or run into the central directory (one compressed block listed
// many times is how a small archive declares gigabytes).
//
// Entry data is streamed through two fixed buffers whatever its size, counted as
// it inflates, and stopped as soon as it passes the size the archive declared;
// its CRC-32 (libdeflate's, twice the speed of zlib's) is checked at the end.
//
// Errors: "zip: not a valid zip file: PATH" for a broken container, "zip: NAME:
// ..." for one entry (NAME shortened when long), the file system's otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace tpack::detail {

inline constexpr std::uint64_t kMaxZipEntries = 1'000'000;

struct ZipEntry {
  std::string name;  // as stored
  std::string path;  // the name with every backslash read as "/"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;  // uncompressed, as declared
  std::uint64_t localOffset = 0;  // of the local header, from the start of the file
  bool directory = false;  // a name ending in "/", or directory attributes
};

// An entry name as an error shows it: whole when short, else its start and end
// around "...", cut between UTF-8 characters.
std::string ShortEntryName(std::string_view name);

// Whether the entry's data is something we can read: stored or Deflate, and not
// encrypted. The error names the entry and its method.
Status CheckReadable(const ZipEntry& entry);

class ZipReader {
 public:
  using Visitor = std::function<Result<bool>(const ZipEntry&)>;
  using Sink = std::function<Status(const char*, std::size_t)>;

  // Opens the archive and checks its directory and the layout of every entry.
  static Result<ZipReader> open(const std::string& path);
  // The same through a descriptor the caller has open, read with pread from
  // the file's first byte, so its offset stays as it was; `path` names it in
  // errors. The descriptor stays the caller's and must outlive the reader.
  static Result<ZipReader> open(int fd, const std::string& path);

  // Calls `visit` for each entry in central-directory order until it returns
  // false or fails. The directory is read again at each call, so memory does not
  // grow with the number of entries.
  Status forEachEntry(const Visitor& visit) const;

  // Streams the entry's data to `sink`, then checks its size and CRC-32. One
  // call at a time: the reader's buffers serve every call.
  Status read(const ZipEntry& entry, const Sink& sink) const;

  // The entry's whole data, when it declares at most `maxBytes`; a larger one
  // fails unread with "zip: NAME: N bytes, over the limit of M" (EFBIG). Since
  // the data is stopped at its declared size, the text never passes the bound.
  Result<std::string> readWhole(const ZipEntry& entry, std::uint64_t maxBytes) const;

 private:
  class Window;
  class EntryStream;

  ZipReader(UniqueFd owned, int fd, std::string path) : owned_(std::move(owned)), fd_(fd), path_(std::move(path)) {}

  // Checks the file open as fd_ and its directory, for both ways of opening.
  Status load();
  Status findDirectory();
  // The central-directory record at `at`, which moves past it.
  Result<ZipEntry> record(Window& window, std::uint64_t& at) const;
  Status checkLayout() const;
  Result<std::uint64_t> dataOffset(const ZipEntry& entry) const;
  Error invalid() const;

  UniqueFd owned_;  // the descriptor when the reader opened it, else none
  int fd_;
  std::string path_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t entries_ = 0;
  std::uint64_t directoryStart_ = 0;  // where the central directory really lies
  std::uint64_t directorySize_ = 0;
  std::uint64_t prefix_ = 0;  // bytes before the archive (a self-extractor's stub), added to every offset
  mutable std::unique_ptr<char[]> buffers_;  // read()'s input and output, made at its first call
};

}  // namespace tpack::detail
