/*
 * Checks the form of the secure random helpers' results: lowercase hex with two digits per byte,
 * and uppercase version 4 UUIDs. randomUUID accepts a byte source, through which the test feeds it
 * no bytes, too few, and fixed ones.
 */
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

TEST(SecureRandom, UuidsAreVersion4AndNoneComesFromAFailedSource) {
  auto uuid = randomUUID();
  ASSERT_TRUE(uuid);
  ASSERT_EQ(uuid->size(), 36u);
  EXPECT_EQ((*uuid)[14], '4');
  // Index 19 starts the fourth group, whose first digit carries the variant bits 10xx: 8, 9, A or
  // B.
  EXPECT_NE(std::string("89AB").find((*uuid)[19]), std::string::npos);
  EXPECT_NE(randomUUID(), uuid);
  EXPECT_EQ(randomUUID([](std::size_t) { return std::optional<std::vector<std::uint8_t>>(); }), std::nullopt);
  EXPECT_EQ(randomUUID([](std::size_t) { return std::optional(std::vector<std::uint8_t>(15, 0)); }), std::nullopt);
  // With all bits set, only the forced version and variant digits differ from F.
  EXPECT_EQ(randomUUID([](std::size_t count) { return std::optional(std::vector<std::uint8_t>(count, 0xFF)); }),
            "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

}  // namespace
}  // namespace mirava
