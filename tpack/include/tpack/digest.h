// Digests of a file's content: SHA-1, SHA-256 and SHA-512 (OpenSSL's), as many
// as asked, from one streamed pass over the file, so a large file is read once
// and memory stays constant whatever its size.
//
// Errors are the file system's, unchanged ("open P: ...", "read P: ...").
#pragma once

#include <cstdint>
#include <string>

#include "tpack/error.h"

namespace tpack {

// The digests one pass computes.
struct DigestRequest {
  bool sha1 = false;
  bool sha256 = false;
  bool sha512 = false;
};

// What the pass found: the bytes it read, and each digest asked for in
// lowercase hex, "" for those that were not.
struct FileDigests {
  std::uint64_t size = 0;
  std::string sha1;
  std::string sha256;
  std::string sha512;
};

// Reads the file at `path` to its end.
Result<FileDigests> DigestFile(const std::string& path, DigestRequest wanted);

// Reads the file the caller has open as `fd` (`path` names it in errors), from
// its first byte whatever the descriptor's offset, with pread, so the offset
// stays as it was.
Result<FileDigests> DigestOpenFile(int fd, const std::string& path, DigestRequest wanted);

}  // namespace tpack
