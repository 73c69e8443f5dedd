// One chunk's piece of a file's Deflate stream: data Deflate cannot shrink is
// stored, the rest compressed, and a piece that does not end the stream hands
// over to the next one on a byte boundary, whatever its last block was.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "chunk_encoder.h"
#include "deflate_support.h"

namespace {

using namespace testing_support;
using tpack::detail::ChunkEncoder;
using tpack::detail::StoredSize;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kSampled = ChunkEncoder::kSamples * ChunkEncoder::kSampleSize;

std::string encode(ChunkEncoder& encoder, const std::string& data, bool last) {
  std::vector<unsigned char> out;
  auto size = encoder.encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), last, out);
  EXPECT_TRUE(size.has_value());
  return std::string(reinterpret_cast<const char*>(out.data()), size.value_or(0));
}

TEST(ChunkEncoder, StoresWhatCannotShrinkCompressesTheRestAndEitherJoinsTheNext) {
  ChunkEncoder encoder;
  ASSERT_TRUE(encoder.ok());
  enum class Expect { kStored, kShrunk, kAny };
  struct Case {
    const char* name;
    std::string data;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"random, a whole chunk", randomBytes(kMiB, 1), Expect::kStored},
      {"random, two full stored blocks", randomBytes(2 * 65535, 2), Expect::kStored},
      {"random, one byte more than the samples", randomBytes(kSampled + 1, 3), Expect::kStored},
      {"random, no more than the samples: compressed whole", randomBytes(kSampled, 4), Expect::kAny},
      {"text", configText(kMiB, 5), Expect::kShrunk},
      {"zeros", std::string(kMiB, '\0'), Expect::kShrunk},
      {"text, then random", configText(kMiB / 2, 6) + randomBytes(kMiB / 2, 7), Expect::kShrunk},
      {"random, then text", randomBytes(kMiB / 2, 8) + configText(kMiB / 2, 9), Expect::kShrunk},
      {"one byte", "x", Expect::kAny},
      {"empty", "", Expect::kAny},
  };
  const std::string next = configText(5000, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto alone = encode(encoder, c.data, /*last=*/true);
    EXPECT_EQ(inflateRaw(alone), c.data);
    const auto first = encode(encoder, c.data, /*last=*/false);
    EXPECT_EQ(inflateRaw(first + encode(encoder, next, /*last=*/true)), c.data + next);
    if (c.expect == Expect::kStored) {
      EXPECT_TRUE(encoder.incompressible(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()));
      EXPECT_EQ(alone.size(), StoredSize(c.data.size()));
      EXPECT_EQ(first.size(), StoredSize(c.data.size()));
    }
    if (c.expect == Expect::kShrunk) {
      EXPECT_LT(alone.size(), c.data.size() * 9 / 10);
    }
  }
  EXPECT_EQ(encode(encoder, "", /*last=*/false), "");
}

// A compressed stream's last block ends anywhere in its last byte: the piece
// goes on as it is when that is the byte's end, takes an empty stored block in
// its padding when three bits are left for the block's header, and one more
// byte when fewer are.
TEST(ChunkEncoder, APieceThatGoesOnEndsOnAByteBoundaryWhereverItsLastBlockEnded) {
  ChunkEncoder encoder;
  ASSERT_TRUE(encoder.ok());
  std::set<std::size_t> added;
  for (std::size_t size = 100; size < 400; size += 3) {
    const auto text = configText(size, static_cast<unsigned>(size));
    const auto piece = encode(encoder, text, /*last=*/false);
    added.insert(piece.size() - encode(encoder, text, /*last=*/true).size());
    ASSERT_EQ(inflateRaw(piece + encode(encoder, "end", /*last=*/true)), text + "end") << size << " bytes";
  }
  EXPECT_EQ(added, (std::set<std::size_t>{0, 4, 5}));
}

}  // namespace
