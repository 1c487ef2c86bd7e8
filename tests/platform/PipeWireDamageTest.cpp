// The damage regions a buffer's VideoDamage meta gives: read up to the first
// empty region, clipped to the picture, never past the meta's size nor beyond
// the limit; a meta that gives nothing usable leaves the whole picture changed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "platform/pipewire/PipeWireStream.h"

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

TEST_P(PipeWireDamageTest, ReadsOnlyWhatTheMetaHoldsInsideThePicture) {
  const Case& c = GetParam();
  std::vector<std::uint8_t> bytes(c.meta.size() * 16);
  if (!bytes.empty()) std::memcpy(bytes.data(), c.meta.data(), bytes.size());
  const std::size_t size = c.size < 0 ? bytes.size() : static_cast<std::size_t>(c.size);
  EXPECT_EQ(damageRegions(bytes.data(), size, 640, 480), c.expected);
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
        Case{"clippedToThePicture", {{-10, -10, 30, 30}, {630, 470, 100, 100}}, -1, {{0, 0, 20, 20}, {630, 470, 10, 10}}},
        Case{"outsideIsDropped", {{700, 0, 10, 10}, {5, 5, 1, 1}}, -1, {{5, 5, 1, 1}}},
        Case{"hugeSidesDoNotOverflow", {{2147483600, 0, 4294967295u, 4294967295u}, {0, 0, 4294967295u, 1}}, -1,
             {{0, 0, 640, 1}}},
        Case{"aShortMetaReadsNoPartialRegion", {{10, 20, 30, 40}, {100, 100, 8, 8}}, 31, {{10, 20, 30, 40}}},
        Case{"noRegionsNoDamage", {}, -1, {}},
        Case{"atMostTheLimit", many(20), -1, manyRects(PipeWireStream::kMaxDamage)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava::pipewire
