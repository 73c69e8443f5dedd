/*
 * Checks that tpack::CleanPath simplifies paths by text alone, and that tpack::JoinPath drops
 * empty parts before cleaning the result.
 */
#include <gtest/gtest.h>

#include "tpack/path.h"

namespace {

TEST(CleanPath, IsLexical) {
  struct Case {
    std::string_view in, out;
  };
  // ".." above the root stays at the root, while a leading ".." on a relative path is kept. A
  // backslash is an ordinary character, and an empty path becomes ".".
  const Case cases[] = {
      {"", "."},        {".", "."},      {"a/b", "a/b"},     {"a//b", "a/b"},  {"a/./b", "a/b"},
      {"a/b/", "a/b"},  {"a/../b", "b"}, {"a/b/../..", "."}, {"../a", "../a"}, {"a/../../b", "../b"},
      {"/", "/"},       {"//", "/"},     {"/..", "/"},       {"/../a", "/a"},  {"/a/b/../c/", "/a/c"},
      {"a\\b", "a\\b"}, {"./..", ".."},  {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(tpack::CleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(JoinPath, SkipsEmptyComponentsAndCleans) {
  EXPECT_EQ(tpack::JoinPath({"/data/", "workspace"}), "/data/workspace");
  EXPECT_EQ(tpack::JoinPath({"/data/workspace", ""}), "/data/workspace");
  EXPECT_EQ(tpack::JoinPath({"", "a", "", "b"}), "a/b");
  // When every part is empty the result is "", not ".".
  EXPECT_EQ(tpack::JoinPath({"", ""}), "");
  // Whitespace is kept as a real component.
  EXPECT_EQ(tpack::JoinPath({"   ", "workspace"}), "   /workspace");
  EXPECT_EQ(tpack::JoinPath({"ws", "../x"}), "x");
}

}  // namespace
