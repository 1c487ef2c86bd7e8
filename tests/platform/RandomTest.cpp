#include <gtest/gtest.h>

#include <set>

#include "platform/Random.h"

namespace mirava {
namespace {

TEST(SecureRandom, HexHasTheRequestedLengthAndAlphabetAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto hex = secureRandomHex(32);
    ASSERT_TRUE(hex);
    ASSERT_EQ(hex->size(), 64u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*hex);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(secureRandomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace mirava
