/*
 * Checks that randomToken gives 48 lowercase hex digits and a different value on each call.
 */
#include "token/random_token.h"

#include <gtest/gtest.h>

namespace {

TEST(RandomToken, IsFortyEightHexDigitsAndNewEachTime) {
  const auto a = token::randomToken().value(), b = token::randomToken().value();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
