/*
 * Pins the texts, defaults and JSON form of the screen settings. Mode and quality are required,
 * while origin and orientation may be missing; a malformed member empties the whole result instead
 * of falling back to a default. Names are matched by exact text, case included, so a changed
 * spelling would make settings already stored unreadable.
 */
#include "model/ScreenSettings.h"

#include <gtest/gtest.h>

namespace mirava {
namespace {

TEST(ScreenSettings, RawTextsAndLongEdges) {
  EXPECT_EQ(toString(ScreenMode::mirror), "mirror");
  EXPECT_EQ(fromString<ScreenMode>("extend"), ScreenMode::extend);
  EXPECT_EQ(fromString<ScreenMode>("Extend"), std::nullopt);
  EXPECT_EQ(fromString<ScreenQuality>("hd"), ScreenQuality::hd);
  EXPECT_EQ(fromString<ScreenQuality>(""), std::nullopt);
  EXPECT_EQ(fromString<ScreenOrientation>("portrait"), ScreenOrientation::portrait);
  EXPECT_EQ(toString(ScreenOrientation::landscape), "landscape");
  EXPECT_EQ(longEdge(ScreenQuality::hd), 1536);
  EXPECT_EQ(longEdge(ScreenQuality::sd), 1024);
}

TEST(ScreenSettings, DefaultsWriteOnlyModeAndQuality) {
  // Optionals that are not set are left out rather than written as null.
  EXPECT_EQ(ScreenSettings{}.toJson().dump(), R"({"mode":"extend","quality":"sd"})");
}

TEST(ScreenSettings, FullSettingsRoundTrip) {
  auto stored =
      nlohmann::json::parse(R"({"mode":"mirror","quality":"hd","origin":{"x":-1024,"y":0},"orientation":"portrait"})");
  auto settings = ScreenSettings::fromJson(stored);
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (ScreenSettings{ScreenMode::mirror, ScreenQuality::hd, ScreenOrigin{-1024, 0},
                                       ScreenOrientation::portrait}));
  // Compares JSON values, not texts, so the order of members in the literal does not matter.
  EXPECT_EQ(settings->toJson(), stored);
}

TEST(ScreenSettings, ReadingTable) {
  struct Case {
    const char* text;
    std::optional<ScreenSettings> expected;
  };
  const ScreenSettings defaults;
  // A null origin or orientation counts as missing, and unknown members are ignored. Coordinates
  // must be whole and fit an int: 5.0 reads as 5, while 1.5 and 3000000000 (above 2147483647) are
  // refused.
  const Case cases[] = {
      {R"({"mode":"extend","quality":"sd","origin":null})", defaults},
      {R"({"mode":"extend","quality":"sd","orientation":null,"other":1})", defaults},
      {R"({"mode":"extend","quality":"sd","origin":{"x":5.0,"y":-7}})",
       ScreenSettings{ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{5, -7}, std::nullopt}},
      {R"({"mode":"extend"})", std::nullopt},
      {R"({"quality":"sd"})", std::nullopt},
      {R"({"mode":"extended","quality":"sd"})", std::nullopt},
      {R"({"mode":null,"quality":"sd"})", std::nullopt},
      {R"({"mode":1,"quality":"sd"})", std::nullopt},
      {R"({"mode":"extend","quality":"sd","origin":{"x":1}})", std::nullopt},
      {R"({"mode":"extend","quality":"sd","origin":{"x":1.5,"y":0}})", std::nullopt},
      {R"({"mode":"extend","quality":"sd","origin":{"x":3000000000,"y":0}})", std::nullopt},
      {R"({"mode":"extend","quality":"sd","origin":[0,0]})", std::nullopt},
      {R"({"mode":"extend","quality":"sd","orientation":"upsideDown"})", std::nullopt},
      {R"(["extend","sd"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScreenSettings::fromJson(nlohmann::json::parse(c.text)), c.expected);
  }
}

}  // namespace
}  // namespace mirava
