/*
 * Checks how a device's display is accepted, converted to points, read from a device message and
 * kept in stored form. The two JSON readers follow different rules: parse cuts fractions and
 * applies the same limits as make, while fromJson wants the exact stored form and lets a scale of
 * 0 through, so the point sizes must cope with it. Input that breaks a reader's rules gives an
 * empty optional.
 */
#include "model/ReportedDisplay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace mirava {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so a check written as scale < 1 || scale > 4 would let it
// through; the last row of the table guards against that.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct MakeCase {
  int sideA;
  int sideB;
  double scale;
  bool accepted;
};

std::ostream& operator<<(std::ostream& out, const MakeCase& c) {
  return out << c.sideA << "x" << c.sideB << "@" << c.scale;
}

class ReportedDisplayMake : public testing::TestWithParam<MakeCase> {};

TEST_P(ReportedDisplayMake, AcceptsOnlySidesAndScalesWithinLimits) {
  const auto& c = GetParam();
  auto display = ReportedDisplay::make(c.sideA, c.sideB, c.scale);
  ASSERT_EQ(display.has_value(), c.accepted);
  if (display) {
    // make orders the sides itself: 1536x2048 and 2048x1536 both give width 2048 and height 1536.
    EXPECT_EQ(display->width, std::max(c.sideA, c.sideB));
    EXPECT_EQ(display->height, std::min(c.sideA, c.sideB));
    EXPECT_EQ(display->scale, c.scale);
  }
}

// Both ends of each range are inclusive: sides 320 and 8192 pass while 319 and 8193 fail, and
// scales 1 and 4 pass while 0.999 and 4.5 fail.
INSTANTIATE_TEST_SUITE_P(Limits, ReportedDisplayMake,
                         testing::Values(MakeCase{1536, 2048, 2, true}, MakeCase{2048, 1536, 2, true},
                                         MakeCase{320, 8192, 1, true}, MakeCase{8192, 320, 4, true},
                                         MakeCase{319, 1000, 2, false}, MakeCase{1000, 8193, 2, false},
                                         MakeCase{-2048, 1536, 2, false}, MakeCase{2048, 1536, 0.5, false},
                                         MakeCase{2048, 1536, 0.999, false}, MakeCase{2048, 1536, 4.5, false},
                                         MakeCase{2048, 1536, 4, true}, MakeCase{2048, 1536, 1, true},
                                         MakeCase{2048, 1536, inf, false}, MakeCase{2048, 1536, nan, false}));

TEST(ReportedDisplay, PointSizesRoundHalvesAwayFromZero) {
  auto ipad = ReportedDisplay::make(1536, 2048, 2);
  ASSERT_TRUE(ipad);
  EXPECT_EQ(ipad->pointWidth(), 1024);
  EXPECT_EQ(ipad->pointHeight(), 768);

  // 999 / 2 is 499.5, which must come out as 500; truncation would give 499.
  auto odd = ReportedDisplay::make(999, 640, 2);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->pointWidth(), 500);
  EXPECT_EQ(odd->pointHeight(), 320);
}

TEST(ReportedDisplay, PointSizesNeverDivideByAStoredZeroScale) {
  // make would refuse this scale. With 0 the sizes come back undivided, as if the scale were 1.
  auto stored = ReportedDisplay::fromJson(nlohmann::json::parse(R"({"width":2048,"height":1536,"scale":0})"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pointWidth(), 2048);
  EXPECT_EQ(stored->pointHeight(), 1536);
}

TEST(ReportedDisplay, ParsesTheDisplayOfADeviceMessage) {
  struct Case {
    const char* deviceInfo;
    std::optional<ReportedDisplay> expected;
  };
  // Fractions are cut before the limits apply: 2048.9 becomes 2048, but 319.9 becomes 319 and is
  // refused. The huge widths must be caught before they are narrowed, since casting an
  // out-of-range double to int is undefined behaviour. Strings, booleans and null do not count as
  // numbers.
  const Case cases[] = {
      {R"({"name":"iPad","display":{"width":1536,"height":2048,"scale":2}})", ReportedDisplay{2048, 1536, 2}},
      {R"({"display":{"width":2048.9,"height":1536.2,"scale":2.0}})", ReportedDisplay{2048, 1536, 2}},
      {R"({"display":{"width":"2048","height":1536,"scale":2}})", std::nullopt},
      {R"({"display":{"width":2048,"height":1536}})", std::nullopt},
      {R"({"display":{"width":2048,"height":1536,"scale":null}})", std::nullopt},
      {R"({"display":{"width":true,"height":1536,"scale":2}})", std::nullopt},
      {R"({"display":[2048,1536,2]})", std::nullopt},
      {R"({"display":null})", std::nullopt},
      {R"({"name":"iPad"})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"({"display":{"width":1e300,"height":1536,"scale":2}})", std::nullopt},
      {R"({"display":{"width":-1e300,"height":1536,"scale":2}})", std::nullopt},
      {R"({"display":{"width":18446744073709551615,"height":1536,"scale":2}})", std::nullopt},
      {R"({"display":{"width":-9223372036854775808,"height":1536,"scale":2}})", std::nullopt},
      {R"({"display":{"width":2048,"height":1536,"scale":1e-300}})", std::nullopt},
      {R"({"display":{"width":319.9,"height":1536,"scale":2}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceInfo);
    EXPECT_EQ(ReportedDisplay::parse(nlohmann::json::parse(c.deviceInfo)), c.expected);
  }
}

TEST(ReportedDisplay, StoredFormRoundTripsAndRequiresAllThreeMembers) {
  ReportedDisplay display{2732, 2048, 2};
  auto stored = display.toJson();
  // nlohmann::json keeps object members in a sorted map, hence the alphabetical order; the scale
  // stays a double, hence 2.0.
  EXPECT_EQ(stored.dump(), R"({"height":2048,"scale":2.0,"width":2732})");
  EXPECT_EQ(ReportedDisplay::fromJson(stored), display);

  // Here 2732.5 is refused rather than cut. 4294967296 is 2^32, which would wrap to 0 in a 32-bit
  // int.
  for (const char* text : {R"({"width":2732,"height":2048})", R"({"width":2732,"height":"2048","scale":2})",
                           R"({"width":2732.5,"height":2048,"scale":2})", R"({"width":4294967296,"height":2048,"scale":2})",
                           R"("display")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReportedDisplay::fromJson(nlohmann::json::parse(text)));
  }
}

}  // namespace
}  // namespace mirava
