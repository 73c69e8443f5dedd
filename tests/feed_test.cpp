/*
 * Tests the update feed and the file digests behind it. BuildVersionManifest puts a manifest's
 * version and notes together with a URL, a digest and a clock's time into a VersionManifest, which
 * EncodeVersionManifest writes as indented JSON. FileSHA256, DigestFile and DigestOpenFile hash
 * files; their results are checked against fixed hex strings and against coreutils' sum tools run
 * through popen.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "test_support.h"
#include "tpack/digest.h"
#include "tpack/feed.h"
#include "tpack/unique_fd.h"

namespace {

using namespace testing_support;

TEST(BuildVersionManifest, TakesVersionNotesAndArgumentsUnchanged) {
  auto m = tpack::NewManifest("p", "P", fixedClock());
  m.PackVersion = "2.0.1";
  m.Notes = "Fixes <everything>";
  // Copied so the test can show the builder leaves its input manifest as it was.
  const auto before = m;
  const auto feed = tpack::BuildVersionManifest(m, "https://x/p.tpack?a=1&b=2", std::string(64, 'a'), fixedClock(3));
  EXPECT_EQ(m, before);
  EXPECT_EQ(tpack::EncodeVersionManifest(feed),
            "{\n"
            "  \"version\": \"2.0.1\",\n"
            "  \"notes\": \"Fixes \\u003ceverything\\u003e\",\n"
            "  \"pub_date\": \"2026-12-14T05:50:45Z\",\n"
            "  \"url\": \"https://x/p.tpack?a=1\\u0026b=2\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'a') +
                "\"\n"
                "}");
  // Decoding the encoded feed gives an equal value, so the escapes survive a round trip.
  EXPECT_EQ(tpack::json::Unmarshal<tpack::VersionManifest>(tpack::EncodeVersionManifest(feed)), feed);
}

TEST(BuildVersionManifest, EmptyDigestIsLeftOutAndEmptyNotesKept) {
  // A default Manifest has empty version and notes, and both are still written; the empty digest
  // drops the sha256 key entirely.
  const auto feed = tpack::BuildVersionManifest(tpack::Manifest{}, "u", "", fixedClock());
  EXPECT_EQ(tpack::EncodeVersionManifest(feed),
            "{\n  \"version\": \"\",\n  \"notes\": \"\",\n  \"pub_date\": \"2026-12-14T05:50:42Z\",\n"
            "  \"url\": \"u\"\n}");
}

TEST(FileSHA256, MatchesKnownVectors) {
  TempDir dir;
  struct Case {
    std::string content, digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so each digest covers that case's content alone.
    spit(dir / "f", c.content);
    EXPECT_EQ(tpack::FileSHA256(dir / "f"), c.digest);
  }
}

TEST(FileSHA256, AgreesWithSha256sumOnAMultiMegabyteFile) {
  TempDir dir;
  std::mt19937_64 random(42);
  std::string content(5 * 1024 * 1024 + 12345, '\0');  // not a multiple of any chunk size
  for (auto& byte : content) byte = static_cast<char>(random());
  spit(dir / "big.bin", content);

  // The path is single-quoted for the shell that popen runs.
  const std::string command = "sha256sum '" + (dir / "big.bin") + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[65] = {};
  // Only 64 characters are read, the hex width of a SHA-256 digest, which sha256sum prints before
  // the file name.
  ASSERT_EQ(std::fread(line, 1, 64, pipe), 64u);
  ::pclose(pipe);

  EXPECT_EQ(tpack::FileSHA256(dir / "big.bin"), std::string(line, 64));
}

// The first hex word a command such as sha512sum prints for the file.
std::string digestByTool(const std::string& tool, const std::string& path) {
  const std::string command = tool + " '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  const auto got = std::fread(line, 1, sizeof line - 1, pipe);
  ::pclose(pipe);
  const std::string text(line, got);
  // Cuts at the first space, which the sum tools print before the file name; a 128-character
  // SHA-512 hex fits within the 255 bytes read.
  return text.substr(0, text.find(' '));
}

TEST(DigestFile, GivesEachDigestAskedForFromOnePass) {
  TempDir dir;
  struct Case {
    std::string content, sha1, sha512;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    spit(dir / "f", c.content);
    // One DigestFile call with all three flags set; its SHA-256 is compared with FileSHA256's
    // result rather than with a fixed string.
    auto all = tpack::DigestFile(dir / "f", {.sha1 = true, .sha256 = true, .sha512 = true});
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->size, c.content.size());
    EXPECT_EQ(all->sha1, c.sha1);
    EXPECT_EQ(all->sha256, tpack::FileSHA256(dir / "f"));
    EXPECT_EQ(all->sha512, c.sha512);
  }
  auto one = tpack::DigestFile(dir / "f", {.sha1 = true});
  ASSERT_TRUE(one);
  // Digests that were not asked for come back as empty strings.
  EXPECT_EQ(one->sha256, "");
  EXPECT_EQ(one->sha512, "");
}

// From the first byte whatever the descriptor's offset, which stays where it
// was, across several chunks; the peers are coreutils' own tools.
TEST(DigestFile, ReadsAnOpenFileWholeAndLeavesItsOffset) {
  TempDir dir;
  std::mt19937_64 random(7);
  std::string content(600 * 1024 + 17, '\0');
  for (auto& byte : content) byte = static_cast<char>(random());
  spit(dir / "mod.jar", content);

  const tpack::UniqueFd fd(::open((dir / "mod.jar").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The offset is moved to 1000 first, so a digest read from the current offset would miss the
  // first 1000 bytes.
  ASSERT_EQ(::lseek(fd.get(), 1000, SEEK_SET), 1000);
  auto digests = tpack::DigestOpenFile(fd.get(), dir / "mod.jar", {.sha1 = true, .sha512 = true});
  ASSERT_TRUE(digests) << digests.error().text();
  EXPECT_EQ(digests->size, content.size());
  EXPECT_EQ(digests->sha1, digestByTool("sha1sum", dir / "mod.jar"));
  EXPECT_EQ(digests->sha512, digestByTool("sha512sum", dir / "mod.jar"));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 1000);
}

TEST(FileSHA256, ReportsTheOpeningError) {
  TempDir dir;
  const auto missing = tpack::FileSHA256(dir / "missing");
  EXPECT_ERROR_TEXT(missing, "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  // A directory opens without error, so the failure reported is the read's, with EISDIR's text.
  EXPECT_ERROR_TEXT(tpack::FileSHA256(dir.path()), "read " + dir.path() + ": Is a directory");
}

}  // namespace
