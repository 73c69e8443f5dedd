#include "chunk_encoder.h"

#include <algorithm>
#include <cstring>
#include <libdeflate.h>

namespace tpack::detail {
namespace {

constexpr std::size_t kMaxStoredBlock = 65535;
constexpr int kSampleLevel = 1;
// An empty stored block that is not final, once its three header bits and the
// padding after them are in place: LEN 0 and its complement.
constexpr unsigned char kEmptyStoredLengths[] = {0x00, 0x00, 0xff, 0xff};
constexpr std::size_t kInflateScratch = 64 * 1024;

}  // namespace

std::size_t StoredSize(std::size_t size) {
  const std::size_t blocks = std::max<std::size_t>(1, (size + kMaxStoredBlock - 1) / kMaxStoredBlock);
  return size + 5 * blocks;
}

std::size_t WriteStored(const unsigned char* data, std::size_t size, bool last, unsigned char* out) {
  unsigned char* at = out;
  std::size_t done = 0;
  do {
    const std::size_t length = std::min(kMaxStoredBlock, size - done);
    const bool final = last && done + length == size;
    // Byte-aligned, so the three header bits (BFINAL, BTYPE 00) and their padding make one byte.
    *at++ = final ? 1 : 0;
    *at++ = static_cast<unsigned char>(length);
    *at++ = static_cast<unsigned char>(length >> 8);
    *at++ = static_cast<unsigned char>(~length);
    *at++ = static_cast<unsigned char>(~length >> 8);
    if (length > 0) std::memcpy(at, data + done, length);
    at += length;
    done += length;
  } while (done < size);
  return static_cast<std::size_t>(at - out);
}

ChunkEncoder::ChunkEncoder() : scratch_(kInflateScratch) {
  sampler_ = libdeflate_alloc_compressor(kSampleLevel);
  compressor_ = libdeflate_alloc_compressor(kLevel);
  inflaterReady_ = inflateInit2(&inflater_, -MAX_WBITS) == Z_OK;
}

ChunkEncoder::~ChunkEncoder() {
  if (sampler_ != nullptr) libdeflate_free_compressor(sampler_);
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
  if (inflaterReady_) inflateEnd(&inflater_);
}

bool ChunkEncoder::incompressible(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kSampled = kSamples * kSampleSize;
  if (size <= kSampled) return false;  // as cheap to compress as to sample
  unsigned char sample[kSampleSize + 64];  // past the bound of incompressible data, so no sample fails
  std::size_t compressed = 0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::size_t offset = (size - kSampleSize) * i / (kSamples - 1);
    const std::size_t made = libdeflate_deflate_compress(sampler_, data + offset, kSampleSize, sample, sizeof sample);
    compressed += made == 0 ? kSampleSize : made;
  }
  return compressed * 1000 >= kSampled * (1000 - kMinSampleSaving);
}

Result<std::size_t> ChunkEncoder::encode(const unsigned char* data, std::size_t size, bool last,
                                         std::vector<unsigned char>& out) {
  if (size == 0 && !last) return 0;
  if (incompressible(data, size)) {
    if (out.size() < StoredSize(size)) out.resize(StoredSize(size));
    return WriteStored(data, size, last, out.data());
  }
  // Room for the empty stored block that continueStream may add.
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, size) + 1 + sizeof kEmptyStoredLengths;
  if (out.size() < bound) out.resize(bound);
  std::size_t made = libdeflate_deflate_compress(compressor_, data, size, out.data(), out.size());
  if (made == 0) return Fail("zip: deflate failed");
  if (!last) {
    if (auto continued = continueStream(out, made); !continued) return Fail(continued.error());
  }
  return made;
}

// The compressor ends its stream with a final block, wherever in a byte that
// block ends. Inflating the piece with Z_BLOCK stops at every block boundary:
// there zlib tells how many bits of the last byte it read are left over, which
// places the next block's header (its first bit is BFINAL). After the final
// block those left-over bits are the stream's padding.
Status ChunkEncoder::continueStream(std::vector<unsigned char>& out, std::size_t& size) {
  if (inflateReset(&inflater_) != Z_OK) return Fail("zip: deflate failed");
  inflater_.next_in = out.data();
  inflater_.avail_in = static_cast<uInt>(size);
  std::size_t headerByte = 0;
  unsigned headerBit = 0;
  unsigned padding = 0;
  for (;;) {
    inflater_.next_out = scratch_.data();
    inflater_.avail_out = static_cast<uInt>(scratch_.size());
    if (inflate(&inflater_, Z_BLOCK) != Z_OK) return Fail("zip: deflate failed");
    if ((inflater_.data_type & 128) == 0) continue;  // the output was full, or the block goes on
    const auto leftOver = static_cast<unsigned>(inflater_.data_type & 7);
    if ((inflater_.data_type & 64) != 0) {  // after the final block
      padding = leftOver;
      break;
    }
    const std::size_t consumed = size - inflater_.avail_in;
    headerByte = leftOver == 0 ? consumed : consumed - 1;
    headerBit = leftOver == 0 ? 0 : 8 - leftOver;
  }
  if (inflater_.avail_in != 0) return Fail("zip: deflate failed");
  out[headerByte] = static_cast<unsigned char>(out[headerByte] & ~(1u << headerBit));
  // Ending on a byte boundary, the stream goes on as it is. Otherwise an empty
  // stored block takes the padding: its header bits are zeros, as the padding
  // is, and spill into one more zero byte when fewer than three bits are left.
  if (padding == 0) return {};
  if (padding < 3) out[size++] = 0;
  std::memcpy(out.data() + size, kEmptyStoredLengths, sizeof kEmptyStoredLengths);
  size += sizeof kEmptyStoredLengths;
  return {};
}

}  // namespace tpack::detail
