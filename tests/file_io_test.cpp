#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"
#include "tpack/file_io.h"

namespace {

using namespace testing_support;

// A file of /proc says it holds nothing and gives its text when read, as a file
// that grows while it is copied would: the bound holds on the bytes read, and
// the copy stops there, leaving nothing behind.
TEST(CopyFile, StopsAtTheBoundCountedOnWhatIsRead) {
  TempDir dir;
  EXPECT_ERROR_TEXT(tpack::CopyFile("/proc/self/maps", dir / "copy", tpack::kWholeFileMode, 16),
                    "/proc/self/maps pasa de 16 bytes");
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// The caller may have read from the descriptor already (a signature): the copy
// still starts at the first byte, and leaves the descriptor's offset alone.
TEST(CopyOpenFile, CopiesFromTheFirstByteWhateverTheOffset) {
  TempDir dir;
  spit(dir / "picture", "\x89PNG and the rest");
  auto source = tpack::OpenRegularFile(dir / "picture");
  ASSERT_TRUE(source.has_value()) << source.error().text();
  char head[4];
  ASSERT_EQ(::read(source->get(), head, sizeof head), 4);
  ASSERT_TRUE(tpack::CopyOpenFile(source->get(), dir / "picture", dir / "copy").has_value());
  EXPECT_EQ(slurp(dir / "copy"), "\x89PNG and the rest");
  EXPECT_EQ(::lseek(source->get(), 0, SEEK_CUR), 4);
  EXPECT_EQ(::fcntl(source->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
