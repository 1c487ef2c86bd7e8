// Which rectangles the capture reads for a set of damaged ones: everything
// damaged inside the area is read, nothing outside it, close boxes become one
// request, far ones stay apart, and the number of requests stays bounded.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "platform/x11/ScreenGrabber.h"

namespace mirava::x11 {
namespace {

struct ReadsCase {
  const char* name;
  std::vector<Rect> damaged;
  Rect area;
  std::size_t reads;  // requests expected
};
std::ostream& operator<<(std::ostream& out, const ReadsCase& c) { return out << c.name; }

std::vector<Rect> many(int count) {
  std::vector<Rect> rects;
  // Spread over a large display, far apart: only the cap merges them.
  for (int i = 0; i < count; ++i) rects.push_back(Rect{(i % 6) * 600, (i / 6) * 700, 200, 200});
  return rects;
}

std::vector<Rect> glyphs() {
  std::vector<Rect> rects;
  for (int line = 0; line < 10; ++line) {
    for (int glyph = 0; glyph < 40; ++glyph) rects.push_back(Rect{200 + glyph * 9, 500 + line * 18, 6, 10});
  }
  return rects;
}

class DamageReadsTest : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(DamageReadsTest, EveryDamagedPixelInsideTheAreaIsReadAndNothingOutside) {
  const ReadsCase& c = GetParam();
  const std::vector<Rect> reads = mergedReads(c.damaged, c.area);
  EXPECT_EQ(reads.size(), c.reads);
  EXPECT_LE(reads.size(), kMaxReads);
  auto covered = [&](int x, int y) {
    for (const Rect& r : reads) {
      if (x >= r.x && x < r.maxX() && y >= r.y && y < r.maxY()) return true;
    }
    return false;
  };
  for (const Rect& r : reads) {
    EXPECT_GE(r.x, c.area.x);
    EXPECT_GE(r.y, c.area.y);
    EXPECT_LE(r.maxX(), c.area.maxX());
    EXPECT_LE(r.maxY(), c.area.maxY());
    EXPECT_GT(r.width, 0);
    EXPECT_GT(r.height, 0);
  }
  for (const Rect& d : c.damaged) {
    for (int y = d.y; y < d.maxY(); ++y) {
      for (int x = d.x; x < d.maxX(); ++x) {
        bool inside = x >= c.area.x && x < c.area.maxX() && y >= c.area.y && y < c.area.maxY();
        if (inside) {
          ASSERT_TRUE(covered(x, y)) << x << "," << y;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamageReadsTest,
    ::testing::Values(ReadsCase{"nothing", {}, {0, 0, 640, 480}, 0},
                      ReadsCase{"outside", {{700, 0, 50, 50}, {0, 500, 10, 10}}, {0, 0, 640, 480}, 0},
                      ReadsCase{"clippedAtTheEdge", {{600, 460, 100, 100}}, {0, 0, 640, 480}, 1},
                      // Two glyphs of one line: one box costs less than two requests.
                      ReadsCase{"neighbours", {{100, 100, 6, 10}, {115, 100, 6, 10}}, {0, 0, 640, 480}, 1},
                      // Two large boxes in opposite corners: their bounding box is far larger.
                      ReadsCase{"farApart", {{0, 0, 400, 300}, {1100, 800, 400, 300}}, {0, 0, 1536, 1152}, 2},
                      ReadsCase{"tooMany", many(30), {0, 0, 3600, 3500}, kMaxReads},
                      // A typed paragraph: hundreds of glyph boxes read as a few boxes.
                      ReadsCase{"glyphs", glyphs(), {0, 0, 1536, 1152}, 1},
                      ReadsCase{"inAnOffsetArea", {{1500, 20, 30, 30}, {1400, 10, 60, 60}}, {1440, 0, 640, 480}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava::x11
