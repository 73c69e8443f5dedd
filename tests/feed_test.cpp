#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "test_support.h"
#include "tpack/feed.h"

namespace {

using namespace testing_support;

TEST(BuildVersionManifest, TakesVersionNotesAndArgumentsUnchanged) {
  auto m = tpack::NewManifest("p", "P", fixedClock());
  m.PackVersion = "2.0.1";
  m.Notes = "Fixes <everything>";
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
  EXPECT_EQ(tpack::json::Unmarshal<tpack::VersionManifest>(tpack::EncodeVersionManifest(feed)), feed);
}

TEST(BuildVersionManifest, EmptyDigestIsLeftOutAndEmptyNotesKept) {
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

  const std::string command = "sha256sum '" + (dir / "big.bin") + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[65] = {};
  ASSERT_EQ(std::fread(line, 1, 64, pipe), 64u);
  ::pclose(pipe);

  EXPECT_EQ(tpack::FileSHA256(dir / "big.bin"), std::string(line, 64));
}

TEST(FileSHA256, ReportsTheOpeningError) {
  TempDir dir;
  const auto missing = tpack::FileSHA256(dir / "missing");
  EXPECT_ERROR_TEXT(missing, "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_ERROR_TEXT(tpack::FileSHA256(dir.path()), "read " + dir.path() + ": Is a directory");
}

}  // namespace
