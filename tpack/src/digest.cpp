/*
 * Computes any of SHA-1, SHA-256 and SHA-512 of a file in one pass with OpenSSL EVP contexts. It
 * reads 256 KiB chunks and feeds each chunk to every requested context, then stores lowercase hex
 * in the matching FileDigests field. DigestFile opens the path and hints sequential reading before
 * handing over, and FileSHA256 asks for SHA-256 alone.
 */
#include "tpack/digest.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "tpack/feed.h"
#include "tpack/text.h"
#include "tpack/unique_fd.h"

namespace tpack {
namespace {

constexpr std::size_t kChunkSize = 256 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// One digest being computed, and where its hex goes once the file has ended.
struct RunningDigest {
  DigestContext context;
  std::string* hex;
};

}  // namespace

Result<FileDigests> DigestOpenFile(int fd, const std::string& path, DigestRequest wanted) {
  FileDigests found;
  // Each row pairs a request flag with its algorithm and with the field of `found` that takes its
  // hex; the field pointers are used before `found` is returned.
  const std::array<std::tuple<bool, const EVP_MD*, std::string*>, 3> kinds{{
      {wanted.sha1, EVP_sha1(), &found.sha1},
      {wanted.sha256, EVP_sha256(), &found.sha256},
      {wanted.sha512, EVP_sha512(), &found.sha512},
  }};
  std::vector<RunningDigest> running;
  for (const auto& [asked, algorithm, hex] : kinds) {
    if (!asked) continue;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
      return Fail(std::string("digest: cannot initialise ") + EVP_MD_get0_name(algorithm));
    }
    running.push_back({std::move(context), hex});
  }

  std::vector<unsigned char> chunk(kChunkSize);
  for (;;) {
    // Reading at found.size leaves the descriptor's offset as it was, and found.size serves both
    // as the read position and as the size reported.
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(found.size));
    // When no digest is asked for, the loop still reads to the end, so the size is always filled
    // in.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path, errno));
    }
    for (auto& digest : running) EVP_DigestUpdate(digest.context.get(), chunk.data(), static_cast<std::size_t>(n));
    found.size += static_cast<std::uint64_t>(n);
  }

  for (auto& digest : running) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.context.get(), value, &length);
    *digest.hex = HexLower(std::span(value, length));
  }
  return found;
}

Result<FileDigests> DigestFile(const std::string& path, DigestRequest wanted) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return DigestOpenFile(fd.get(), path, wanted);
}

Result<std::string> FileSHA256(const std::string& path) {
  auto digests = DigestFile(path, {.sha256 = true});
  if (!digests) return Fail(digests.error());
  return std::move(digests->sha256);
}

}  // namespace tpack
