// Writing the ZIP container around Deflate data made elsewhere (parallel_deflate.h),
// for WriteZip (archive_write.cpp).
//
// Entries are written one after another: a local header whose CRC-32 and sizes
// are filled in once the entry ends (in the buffer while it is still there, in
// the file otherwise), the entry's data, then, at the end, the central
// directory. Every entry is method 8 with names flagged UTF-8, "made by"
// Windows NTFS, DOS time and date zero, attributes zero, no extra fields, no
// comments. An entry declared ZIP64 up front (one that may pass 4 GiB) carries
// its sizes in a ZIP64 extra field; an entry that starts past 4 GiB into the
// archive has its offset in one in the central directory, and the archive gets
// ZIP64 end records when its directory's counts or offsets need them.
//
// Data goes through one buffer and straight to the file when a piece is larger;
// the central directory is kept in memory until the end, about 80 bytes and the
// name per entry.
//
// Errors: "write PATH: reason" with the path the writer was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tpack/error.h"

namespace tpack::detail {

class ZipWriter {
 public:
  // Writes at the current position of `fd`, which it neither owns nor closes;
  // `path` names the archive in errors.
  ZipWriter(int fd, std::string path);

  Status beginEntry(std::string_view name, bool zip64);
  Status write(const unsigned char* data, std::size_t size);
  // The entry's uncompressed size and CRC-32; its compressed size is what was written.
  Status endEntry(std::uint64_t size, std::uint32_t crc);
  // The central directory and the end records, all flushed to the file.
  Status finish();

 private:
  Status append(const void* data, std::size_t size);
  Status flush();
  // Puts `bytes` at archive offset `at`, in the buffer or in the file.
  Status patch(std::uint64_t at, const std::string& bytes);

  int fd_;
  std::string path_;
  std::vector<unsigned char> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t flushed_ = 0;  // archive bytes already in the file; the buffer follows them

  std::string central_;  // the central directory so far
  std::uint64_t entries_ = 0;

  // The open entry.
  std::string name_;
  bool zip64_ = false;
  std::uint64_t localHeader_ = 0;
  std::uint64_t dataStart_ = 0;
};

}  // namespace tpack::detail
