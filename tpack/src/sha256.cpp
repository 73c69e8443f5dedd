/*
 * Computes a file's SHA-256 with OpenSSL's EVP interface, reading the file in 256 KiB chunks. It
 * returns the digest as lowercase hex, or the open or read error it hit.
 */
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <vector>

#include "tpack/feed.h"
#include "tpack/unique_fd.h"

namespace tpack {
namespace {

constexpr std::size_t kChunkSize = 256 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Result<std::string> FileSHA256(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The deleter frees the context on every return path, including the early failures.
  const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise the digest");
  }

  std::vector<unsigned char> chunk(kChunkSize);
  for (;;) {
    // A read that EINTR interrupts is retried, and a zero-byte read marks the end of the file.
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);

  // For SHA-256 the length is 32 bytes, so the result is 64 hex characters.
  return HexLower(std::span(digest, length));
}

}  // namespace tpack
