// Raw Deflate of one chunk of a file, as one piece of the file's Deflate stream
// (parallel_deflate.h joins the pieces).
//
// A chunk goes one of two ways, chosen from its bytes alone:
// - Data that Deflate cannot shrink (ZIP, PNG, anything already compressed) is
//   written as stored blocks at the speed of a copy. A few small samples spread
//   over the chunk are compressed at the fastest level; when together they
//   shrink by less than kMinSampleSaving the whole chunk is stored.
// - Everything else is compressed whole, in one call, at kLevel. The compressor
//   makes complete streams only, so a chunk that is not the file's last has its
//   final-block bit cleared and is padded to a byte boundary with an empty
//   stored block, as a sync flush ends it.
// Either way a piece begins and ends on a byte boundary, so pieces join in any
// order they were made, and the same bytes give the same piece every time. No
// preset dictionary: each chunk starts afresh, which costs a fraction of a
// percent against one stream at these chunk sizes.
//
// One encoder per thread; it keeps its compressors between chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "tpack/error.h"

struct libdeflate_compressor;

namespace tpack::detail {

class ChunkEncoder {
 public:
  static constexpr int kLevel = 6;  // the size of zlib's default level, at twice its speed
  static constexpr std::size_t kSampleSize = 4096;
  static constexpr std::size_t kSamples = 8;  // 3% of a 1 MiB chunk
  // Stored when the samples shrink by less than this share (in 1/1000).
  static constexpr std::size_t kMinSampleSaving = 20;

  ChunkEncoder();
  ChunkEncoder(const ChunkEncoder&) = delete;  // zlib's stream must stay where it was started
  ChunkEncoder& operator=(const ChunkEncoder&) = delete;
  ~ChunkEncoder();
  // False when memory for the compressors could not be had; nothing else works then.
  bool ok() const { return sampler_ != nullptr && compressor_ != nullptr && inflaterReady_; }

  // Encodes `size` bytes into `out` (grown as needed) and returns how many bytes
  // of it the piece takes. With `last` the piece ends the stream. An empty chunk
  // that is not the last gives an empty piece.
  Result<std::size_t> encode(const unsigned char* data, std::size_t size, bool last, std::vector<unsigned char>& out);

  // Whether the chunk would be stored rather than compressed.
  bool incompressible(const unsigned char* data, std::size_t size);

 private:
  Status continueStream(std::vector<unsigned char>& out, std::size_t& size);

  libdeflate_compressor* sampler_ = nullptr;
  libdeflate_compressor* compressor_ = nullptr;
  z_stream inflater_{};  // walks a compressed piece to find its last block
  bool inflaterReady_ = false;
  std::vector<unsigned char> scratch_;
};

// The Deflate stored blocks holding `size` bytes, written at `out`, which has
// room for StoredSize(size); the last block is final with `last`. Returns the
// bytes written.
std::size_t WriteStored(const unsigned char* data, std::size_t size, bool last, unsigned char* out);
std::size_t StoredSize(std::size_t size);

}  // namespace tpack::detail
