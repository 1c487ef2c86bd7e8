// The damage regions a buffer's VideoDamage meta gives: read up to the first
// empty region as given (a compositor may use its desktop's coordinates),
// never past the meta's size nor beyond the limit; and that damage in the
// picture's own pixels, moved by the picture's place where the compositor
// gave it in the desktop's coordinates, or not used where it cannot be told.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/pipewire/PipeWireStream.h"
#include "platform/pipewire/StreamPlace.h"

namespace mirava::pipewire {
namespace {

struct Region {
  std::int32_t x, y;
  std::uint32_t width, height;
};

struct Case {
  const char* name;
  std::vector<Region> meta;
  // Bytes of the meta to read; -1: all of it.
  int size = -1;
  std::vector<PixelRect> expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class PipeWireDamageTest : public ::testing::TestWithParam<Case> {};

TEST_P(PipeWireDamageTest, ReadsOnlyWhatTheMetaHolds) {
  const Case& c = GetParam();
  std::vector<std::uint8_t> bytes(c.meta.size() * 16);
  if (!bytes.empty()) std::memcpy(bytes.data(), c.meta.data(), bytes.size());
  const std::size_t size = c.size < 0 ? bytes.size() : static_cast<std::size_t>(c.size);
  EXPECT_EQ(damageRegions(bytes.data(), size), c.expected);
}

std::vector<Region> many(int count) {
  std::vector<Region> regions;
  for (int i = 0; i < count; ++i) regions.push_back(Region{i * 10, 0, 5, 5});
  return regions;
}

std::vector<PixelRect> manyRects(int count) {
  std::vector<PixelRect> rects;
  for (int i = 0; i < count; ++i) rects.push_back(PixelRect{i * 10, 0, 5, 5});
  return rects;
}

INSTANTIATE_TEST_SUITE_P(
    Metas, PipeWireDamageTest,
    ::testing::Values(
        Case{"two", {{10, 20, 30, 40}, {100, 100, 8, 8}}, -1, {{10, 20, 30, 40}, {100, 100, 8, 8}}},
        Case{"endsAtTheFirstEmpty", {{10, 20, 30, 40}, {0, 0, 0, 0}, {100, 100, 8, 8}}, -1, {{10, 20, 30, 40}}},
        Case{"notClipped", {{-10, -10, 30, 30}, {1539, 900, 12, 16}}, -1, {{-10, -10, 30, 30}, {1539, 900, 12, 16}}},
        Case{"hugeSidesAreCapped", {{2147483600, 0, 4294967295u, 4294967295u}, {0, 0, 4294967295u, 1}}, -1,
             {{2147483600, 0, kMaxDamageSide, kMaxDamageSide}, {0, 0, kMaxDamageSide, 1}}},
        Case{"aShortMetaReadsNoPartialRegion", {{10, 20, 30, 40}, {100, 100, 8, 8}}, 31, {{10, 20, 30, 40}}},
        Case{"noRegionsNoDamage", {}, -1, {}},
        Case{"atMostTheLimit", many(20), -1, manyRects(PipeWireStream::kMaxDamage)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct PlaceCase {
  const char* name;
  std::vector<PixelRect> damage;
  std::optional<StreamPlace> place;
  // Empty: not to be used, the picture is compared instead.
  std::optional<std::vector<PixelRect>> expected;
};

std::ostream& operator<<(std::ostream& out, const PlaceCase& c) { return out << c.name; }

class DamageInPictureTest : public ::testing::TestWithParam<PlaceCase> {};

// A picture of 1366 x 1024.
TEST_P(DamageInPictureTest, IsMovedByThePlaceWhereThatAloneFits) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(damageInPicture(c.damage, 1366, 1024, c.place), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DamageInPictureTest,
    ::testing::Values(
        // As mutter 48 gives it for a virtual monitor right of a 1440-wide main one.
        PlaceCase{"globalRightOfTheMain", {{1539, 100, 12, 16}}, StreamPlace{1440, 0}, {{{99, 100, 12, 16}}}},
        PlaceCase{"localRightOfTheMain", {{99, 100, 12, 16}}, StreamPlace{1440, 0}, {{{99, 100, 12, 16}}}},
        // Below a 900-high main one: y 900 to 1024 fits either way.
        PlaceCase{"globalBelowTheMain", {{100, 1000, 10, 10}, {100, 1500, 10, 10}}, StreamPlace{0, 900},
                  {{{100, 100, 10, 10}, {100, 600, 10, 10}}}},
        PlaceCase{"eitherWayBelowTheMain", {{100, 950, 10, 10}}, StreamPlace{0, 900}, std::nullopt},
        // Right of a main display narrower than the picture.
        PlaceCase{"eitherWayRightOfANarrowMain", {{1300, 10, 20, 20}}, StreamPlace{1280, 0}, std::nullopt},
        PlaceCase{"globalRightOfANarrowMain", {{1300, 10, 20, 20}, {2000, 10, 20, 20}}, StreamPlace{1280, 0},
                  {{{20, 10, 20, 20}, {720, 10, 20, 20}}}},
        PlaceCase{"atTheOriginBothAreOne", {{5, 5, 10, 10}}, StreamPlace{0, 0}, {{{5, 5, 10, 10}}}},
        PlaceCase{"noPlaceOnlyLocal", {{5, 5, 10, 10}}, std::nullopt, {{{5, 5, 10, 10}}}},
        PlaceCase{"noPlaceOutside", {{1539, 100, 12, 16}}, std::nullopt, std::nullopt},
        // Half of it outside the picture either way: a place not yet told.
        PlaceCase{"outsideEitherWay", {{1400, 100, 100, 16}}, StreamPlace{1440, 0}, std::nullopt},
        PlaceCase{"oneOfSeveralOutside", {{10, 10, 5, 5}, {-3, 10, 5, 5}}, std::nullopt, std::nullopt},
        // As a monitor's stream reports every picture.
        PlaceCase{"wholePicture", {{0, 0, 1366, 1024}}, std::nullopt, std::nullopt},
        PlaceCase{"wholePictureMoved", {{1440, 0, 1366, 1024}}, StreamPlace{1440, 0}, std::nullopt},
        // A monitor at scale 2 in a logical layout: damage in points.
        PlaceCase{"scaled", {{1450, 5, 10, 10}}, StreamPlace{1440, 0, 2}, {{{20, 10, 20, 20}}}},
        PlaceCase{"scaledRoundsOutwards", {{1441, 1, 1, 1}}, StreamPlace{1440, 0, 1.5}, {{{1, 1, 2, 2}}}},
        // Right and bottom edges between pixels (4.5, 4.5) round out too.
        PlaceCase{"scaledRoundsRightAndBottomOutwards", {{1441, 1, 2, 2}}, StreamPlace{1440, 0, 1.5}, {{{1, 1, 4, 4}}}},
        PlaceCase{"noDamage", {}, StreamPlace{1440, 0}, std::nullopt}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava::pipewire
