// The archive's Deflate pipeline on its own: every file comes back whole and in
// order however many workers cut it up, stored and compressed chunks joined in
// any order, the bytes never depend on the number of workers, and failures on
// either side end cleanly. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <zlib.h>

#include "chunk_encoder.h"
#include "deflate_support.h"
#include "parallel_deflate.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using tpack::detail::ParallelDeflate;
// The size at which the pipeline cuts a file. The contents below sit around multiples of it.
constexpr std::size_t kChunk = ParallelDeflate::kChunkSize;

// One file as the end callback reports it. ended shows that the end callback ran.
struct CompressedFile {
  std::string deflated;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool ended = false;
};

// What the pipeline hands out, file by file.
struct Collected {
  std::vector<CompressedFile> files;
  // Each file's begin callback adds a record, data is appended to the last record, and the end
  // callback fills in size and CRC. This relies on begin coming before any data for that file.
  ParallelDeflate::Output output() {
    return {
        [this] {
          files.emplace_back();
          return tpack::Status{};
        },
        [this](const unsigned char* data, std::size_t size) {
          files.back().deflated.append(reinterpret_cast<const char*>(data), size);
          return tpack::Status{};
        },
        [this](std::uint64_t size, std::uint32_t crc) {
          files.back().size = size;
          files.back().crc = crc;
          files.back().ended = true;
          return tpack::Status{};
        },
        nullptr,
    };
  }
};

// Text that repeats across chunk cuts, with random bytes mixed in.
std::string mixedContent(std::size_t size, unsigned seed) {
  // A fixed seed gives the same text on every run, so results from different worker counts can be
  // compared byte for byte.
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    // About one step in four adds 64 random bytes. The others add a repeating config line.
    if (random() % 4 == 0) {
      for (int i = 0; i < 64; ++i) text.push_back(static_cast<char>(random()));
    } else {
      text += "mod = \"tavro-" + std::to_string(random() % 50) + "\"\nenabled = true\n";
    }
  }
  text.resize(size);
  return text;
}

// Writes each content to f0, f1, … (overwriting files from an earlier call), feeds them with no
// size limit, and returns what the output received. Each descriptor is closed as soon as addFile
// returns.
std::vector<CompressedFile> compress(const TempDir& dir, const std::vector<std::string>& contents, unsigned workers) {
  Collected collected;
  auto pipeline = ParallelDeflate::start(collected.output(), workers);
  EXPECT_TRUE(pipeline.has_value());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto path = dir / ("f" + std::to_string(i));
    spit(path, contents[i]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE((*pipeline)->addFile(fd, path, UINT64_MAX, "too big").has_value());
    ::close(fd);
  }
  EXPECT_TRUE((*pipeline)->finish().has_value());
  return collected.files;
}

TEST(ParallelDeflate, EveryFileComesBackWholeAndTheBytesDoNotDependOnTheWorkers) {
  TempDir dir;
  // Sizes around the chunk cut, where a flush can go wrong, and stored chunks
  // before and after compressed ones.
  const std::vector<std::string> contents = {
      "",
      "x",
      mixedContent(kChunk - 1, 1),
      mixedContent(kChunk, 2),
      mixedContent(kChunk + 1, 3),
      mixedContent(3 * kChunk + 12345, 4),
      std::string(2 * kChunk, 'z'),
      mixedContent(10000, 5),
      randomBytes(2 * kChunk + 3, 6),
      configText(kChunk, 7) + randomBytes(kChunk, 8) + configText(100, 9),
  };
  // The single-worker run is the reference that the parallel runs must match.
  const auto single = compress(dir, contents, 1);
  ASSERT_EQ(single.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i) + " of " + std::to_string(contents[i].size()) + " bytes");
    EXPECT_TRUE(single[i].ended);
    EXPECT_EQ(inflateRaw(single[i].deflated), contents[i]);
    EXPECT_EQ(single[i].size, contents[i].size());
    EXPECT_EQ(single[i].crc, crc32_z(0, reinterpret_cast<const Bytef*>(contents[i].data()), contents[i].size()));
  }
  // Repeated data shrinks in every chunk; random data is stored, a few bytes a block over its size.
  EXPECT_LT(single[6].deflated.size(), 8 * 1024u);
  // The 2*kChunk+3 random bytes are cut into two full chunks and one of 3 bytes, each of them
  // stored.
  EXPECT_EQ(single[8].deflated.size(), tpack::detail::StoredSize(kChunk) * 2 + tpack::detail::StoredSize(3));

  // The byte equality below is what proves that the output does not depend on the worker count.
  for (const unsigned workers : {2u, 5u}) {
    const auto parallel = compress(dir, contents, workers);
    ASSERT_EQ(parallel.size(), single.size());
    for (std::size_t i = 0; i < single.size(); ++i) {
      EXPECT_EQ(parallel[i].deflated, single[i].deflated) << "file " << i << " with " << workers << " workers";
    }
  }
}

TEST(ParallelDeflate, AFailedReadEndsTheFileWithWhatWasRead) {
  TempDir dir;
  Collected collected;
  auto pipeline = ParallelDeflate::start(collected.output(), 2);
  ASSERT_TRUE(pipeline.has_value());
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reading a directory descriptor fails with EISDIR, and the error names the file as given.
  EXPECT_ERROR_TEXT((*pipeline)->addFile(folder, "a folder", UINT64_MAX, "too big"), "read a folder: Is a directory");
  ::close(folder);
  EXPECT_TRUE((*pipeline)->finish().has_value());
  // The failed file is still begun and ended, with an empty stream.
  ASSERT_EQ(collected.files.size(), 1u);
  EXPECT_TRUE(collected.files[0].ended);
  EXPECT_EQ(inflateRaw(collected.files[0].deflated), "");
}

TEST(ParallelDeflate, AFileStopsAtItsLimit) {
  TempDir dir;
  const auto content = mixedContent(2 * kChunk + 5, 7);
  spit(dir / "big", content);
  Collected collected;
  auto pipeline = ParallelDeflate::start(collected.output(), 2);
  ASSERT_TRUE(pipeline.has_value());
  const int fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
  // Of the 2*kChunk+5 bytes, only the first kChunk+100 are taken. The caller's message is returned
  // as the error.
  EXPECT_ERROR_TEXT((*pipeline)->addFile(fd, dir / "big", kChunk + 100, "grew too far"), "grew too far");
  ::close(fd);
  EXPECT_TRUE((*pipeline)->finish().has_value());
  ASSERT_EQ(collected.files.size(), 1u);
  // The recorded size is the limit, not the file's size on disk.
  EXPECT_EQ(collected.files[0].size, kChunk + 100);
  EXPECT_EQ(inflateRaw(collected.files[0].deflated), content.substr(0, kChunk + 100));
}

TEST(ParallelDeflate, AnOutputFailureStopsTheRestAndIsReported) {
  TempDir dir;
  spit(dir / "a", mixedContent(3 * kChunk, 8));
  int writes = 0;
  auto pipeline = ParallelDeflate::start(
      {[] { return tpack::Status{}; },
       [&writes](const unsigned char*, std::size_t) -> tpack::Status {
         if (++writes == 2) return tpack::Fail("disk full");
         return {};
       },
       [](std::uint64_t, std::uint32_t) -> tpack::Status { return tpack::Fail("ended after a failure"); }, nullptr},
      2);
  ASSERT_TRUE(pipeline.has_value());
  // Results are ignored because adds after the failure may report it too.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    (void)(*pipeline)->addFile(fd, dir / "a", UINT64_MAX, "too big");
    ::close(fd);
  }
  EXPECT_ERROR_TEXT((*pipeline)->finish(), "disk full");
  // No data write follows the failed one.
  EXPECT_EQ(writes, 2);
}

TEST(ParallelDeflate, StoppingWithWorkQueuedDropsItAndReturns) {
  TempDir dir;
  spit(dir / "a", mixedContent(4 * kChunk, 9));
  Collected collected;
  {
    auto pipeline = ParallelDeflate::start(collected.output(), 2);
    ASSERT_TRUE(pipeline.has_value());
    const int fd = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE((*pipeline)->addFile(fd, dir / "a", UINT64_MAX, "too big").has_value());
    ::close(fd);
  }  // no finish: the destructor must not wait for the output or hang
  // At most the first file may have begun before the pipeline was destroyed.
  EXPECT_LE(collected.files.size(), 1u);
}

}  // namespace
