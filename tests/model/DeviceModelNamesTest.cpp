/*
 * Checks the lookup from hardware identifier to marketing name and the rewriting of those names
 * for an English window. Lookup is an exact match first, then a fallback by family prefix, then
 * the identifier itself. The English form is derived from the shown name by pattern, so it is
 * tested both on chosen texts and on the names in the table.
 */
#include "model/DeviceModelNames.h"

#include <gtest/gtest.h>

#include <set>

namespace mirava {
namespace {

TEST(DeviceModelNames, TableHoldsEveryIdentifierOnce) {
  const auto& table = deviceModels();
  EXPECT_EQ(table.size(), 156u);
  // A set folds repeated names, so 156 identifiers leave 90 names; "iPhone6,1" and "iPhone6,2",
  // for instance, are both "iPhone 5s".
  std::set<std::string> names;
  for (const auto& [identifier, name] : table) {
    EXPECT_TRUE(identifier.starts_with("iPad") || identifier.starts_with("iPhone")) << identifier;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 90u);
}

struct NameCase {
  const char* identifier;
  const char* expected;
};

// gtest prints a failing parameter through this operator; the quotes make the empty identifier and
// the trailing space in "iPad13,4 " visible.
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << '"' << c.identifier << '"'; }

class MarketingName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MarketingName, Resolves) {
  EXPECT_EQ(deviceMarketingName(GetParam().identifier), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarketingName,
    ::testing::Values(
        // Exact rows, first, last and in between, both families.
        NameCase{"iPhone6,1", "iPhone 5s"}, NameCase{"iPhone6,2", "iPhone 5s"},
        NameCase{"iPhone19,7", "iPhone 18 Pro Max"}, NameCase{"iPhone19,4", "iPhone Duo"},
        NameCase{"iPhone8,4", "iPhone SE (1st gen)"}, NameCase{"iPhone17,5", "iPhone 16e"},
        NameCase{"iPad2,1", "iPad 2"}, NameCase{"iPad13,4", "iPad Pro 11 英寸 3 代"},
        NameCase{"iPad13,11", "iPad Pro 12.9 英寸 5 代"}, NameCase{"iPad6,11", "iPad 5 代"},
        NameCase{"iPad16,1", "iPad mini A17 Pro"}, NameCase{"iPad17,4", "iPad Pro 13 英寸 M5"},
        // Unknown identifiers fall back by family, then to themselves.
        NameCase{"iPad99,1", "iPad"}, NameCase{"iPadX", "iPad"}, NameCase{"iPhone99,9", "iPhone"},
        NameCase{"iPod9,1", "iPod9,1"}, NameCase{"Mac14,2", "Mac14,2"}, NameCase{"", ""},
        // Matching is exact: case and punctuation count.
        NameCase{"ipad13,4", "ipad13,4"}, NameCase{"IPHONE6,1", "IPHONE6,1"},
        NameCase{"iPad13.4", "iPad"}, NameCase{"iPad13,4 ", "iPad"}));

// An English window shows the table's names in English; every name the
// table holds comes out free of Chinese characters and punctuation.
TEST(DeviceModelNames, EnglishNamesReadAsEnglish) {
  // The ordinal ending depends on the last two digits: 11 and 12 take "th" while 21 takes "st".
  // The very long number fits no built-in integer and ends in 13, so the ending must come from its
  // digits as text. A unit without a number before it stays as it is, and a chip name gains
  // brackets only after a size.
  const std::pair<const char*, const char*> cases[] = {
      {"iPad Pro 11 英寸 3 代", "iPad Pro 11-inch (3rd generation)"},
      {"iPad Pro 12.9 英寸 2 代", "iPad Pro 12.9-inch (2nd generation)"},
      {"iPad Pro 11 英寸 4 代", "iPad Pro 11-inch (4th generation)"},
      {"iPad Pro 12.9 英寸", "iPad Pro 12.9-inch"},
      {"iPad 3 代", "iPad (3rd generation)"},
      {"iPad 10 代", "iPad (10th generation)"},
      {"iPad 1 代", "iPad (1st generation)"},
      {"iPad 11 代", "iPad (11th generation)"},
      {"iPad 12 代", "iPad (12th generation)"},
      {"iPad 21 代", "iPad (21st generation)"},
      {"iPad 99999999999999999999913 代", "iPad (99999999999999999999913th generation)"},
      {"英寸 代 M2 英寸", "英寸 代 M2 英寸"},
      {"iPad Air 11 英寸 M2", "iPad Air 11-inch (M2)"},
      {"iPad Pro 13 英寸 M5", "iPad Pro 13-inch (M5)"},
      {"iPad mini A17 Pro", "iPad mini A17 Pro"},
      {"iPhone SE (1st gen)", "iPhone SE (1st gen)"},
      {"Stored iPad", "Stored iPad"},
      {"", ""},
  };
  for (const auto& [shown, english] : cases) EXPECT_EQ(englishModelName(shown), english) << shown;
  for (const auto& [identifier, name] : deviceModels()) {
    const std::string english = englishModelName(name);
    // The bytes must be unsigned: where char is signed, the bytes of a Chinese character would be
    // negative and pass the comparison with 0x80.
    for (unsigned char c : english) EXPECT_LT(c, 0x80) << name << " → " << english;
  }
}

}  // namespace
}  // namespace mirava
