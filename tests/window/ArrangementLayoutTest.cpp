#include "window/ArrangementLayout.h"

#include <gtest/gtest.h>

namespace mirava {
namespace {

namespace AL = ArrangementLayout;
using AL::Viewport;

// 0.125 is exact in binary, so distances of exactly 12 or 18 view points stay exact.
const Viewport eighth{0.125, 0, 0};
// Zoom 1 with the canvas edges far away.
const Viewport unit{1, 5e5, 5e5};
constexpr double bigCanvas = 1e6;

TEST(ArrangementLayoutTest, ViewportFitsTheBoundingBox) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> rects;
    double width, height;
    Viewport expected;
  };
  const Case cases[] = {
      {"empty list", {}, 500, 300, {0.2, 0, 0}},
      {"canvas too narrow", {{0, 0, 100, 100}}, 48, 300, {0.2, 0, 0}},
      {"canvas too low", {{0, 0, 100, 100}}, 300, 48, {0.2, 0, 0}},
      {"capped at the largest zoom", {{0, 0, 1920, 1080}}, 500, 300, {0.2, 58, 42}},
      {"wide display", {{0, 0, 3000, 1000}}, 348, 400, {0.1, 24, 150}},
      {"two displays", {{0, 0, 1000, 1000}, {1000, 500, 1000, 1000}}, 448, 348, {0.2, 24, 24}},
      {"negative origins", {{-1000, -500, 1000, 500}}, 148, 98, {0.1, 124, 74}},
  };
  for (const auto& c : cases) {
    Viewport v = AL::viewport(c.rects, c.width, c.height);
    EXPECT_DOUBLE_EQ(v.zoom, c.expected.zoom) << c.name;
    EXPECT_DOUBLE_EQ(v.offsetX, c.expected.offsetX) << c.name;
    EXPECT_DOUBLE_EQ(v.offsetY, c.expected.offsetY) << c.name;
  }
}

TEST(ArrangementLayoutTest, ViewportOfAFlatRectangleUsesASpanOfOne) {
  Viewport v = AL::viewport({{10, 0, 0, 100}}, 100, 100);
  EXPECT_DOUBLE_EQ(v.zoom, 0.2);
  EXPECT_DOUBLE_EQ(v.offsetX, 50 - 10 * 0.2);
  EXPECT_DOUBLE_EQ(v.viewX(10), 50);
  EXPECT_EQ(v.viewRect({10, 0, 0, 100}), (FloatRect{50, 40, 0, 20}));
  // Odd sums keep their half: the centre is not truncated.
  Viewport odd = AL::viewport({{0, 0, 1, 3}}, 1000, 1000);
  EXPECT_DOUBLE_EQ(odd.offsetX, 500 - 0.5 * 0.2);
  EXPECT_DOUBLE_EQ(odd.viewY(3), 3 * 0.2 + 500 - 1.5 * 0.2);
}

// A dragged 100 × 100 display, one other 200 × 100 display at (1000, 0).
struct DragFixture : ::testing::Test {
  ScreenRect start{0, 0, 100, 100};
  std::vector<ScreenRect> others{{1000, 0, 200, 100}};
  AL::Drag state{start};

  AL::DragResult step(double dx, double dy, const Viewport& v = eighth) {
    return AL::drag(state, dx, dy, others, v, bigCanvas, bigCanvas);
  }
};

TEST_F(DragFixture, SnapsOnlyWhenStrictlyCloserThanTwelveViewPoints) {
  // Target x = 1000 - 100 - 95.2 (11.9 view points from the "against the left side" candidate 900).
  auto near = step(900 - 95.2, 500);
  EXPECT_EQ(near.rect.x, 900);
  EXPECT_TRUE(near.magnetic);
  EXPECT_EQ(state.snappedX, 900);

  AL::Drag fresh(start);
  state = fresh;
  auto exact = step(900 - 96, 500);  // exactly 12 view points away
  EXPECT_EQ(exact.rect.x, 804);
  EXPECT_FALSE(exact.magnetic);
  EXPECT_FALSE(state.snappedX.has_value());
}

TEST_F(DragFixture, AHeldSnapStaysUpToEighteenViewPoints) {
  step(900 - 10, 500);
  ASSERT_EQ(state.snappedX, 900);
  auto held = step(900 - 144, 500);  // 18 view points from the snap
  EXPECT_EQ(held.rect.x, 900);
  EXPECT_TRUE(held.magnetic);
  auto released = step(900 - 145, 500);  // beyond 18 and beyond 12: free again
  EXPECT_EQ(released.rect.x, 755);
  EXPECT_FALSE(released.magnetic);
  EXPECT_FALSE(state.snappedX.has_value());
}

TEST_F(DragFixture, AfterLettingGoTheDisplaySnapsAgainWithinTwelve) {
  step(1000, 3000, unit);  // x snaps to 1000 (left edges aligned)
  ASSERT_EQ(state.snappedX, 1000);
  auto moved = step(1000 - 18.5, 3000, unit);
  EXPECT_EQ(moved.rect.x, 982);  // free, rounded half away from zero
  EXPECT_FALSE(moved.magnetic);
  auto back = step(1000 - 11, 3000, unit);
  EXPECT_EQ(back.rect.x, 1000);
  EXPECT_TRUE(back.magnetic);
}

TEST_F(DragFixture, CandidatesInOrderAndTies) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> others;
    double targetX;
    std::int64_t expected;
  };
  const Case cases[] = {
      // Other at x 1000, width 200; dragged width 100.
      {"left edges aligned", {{1000, 0, 200, 100}}, 1003, 1000},
      {"right edges aligned", {{1000, 0, 200, 100}}, 1097, 1100},
      {"against the left side", {{1000, 0, 200, 100}}, 897, 900},
      {"against the right side", {{1000, 0, 200, 100}}, 1203, 1200},
      {"centres aligned", {{1000, 0, 200, 100}}, 1052, 1050},
      {"closest wins over an earlier candidate", {{1000, 0, 120, 100}}, 1006, 1010},
      // Ties: earlier rectangle first, then earlier candidate.
      {"tie between rectangles", {{1010, 0, 300, 100}, {990, 0, 300, 100}}, 1000, 1010},
      {"tie inside one rectangle", {{1000, 0, 120, 100}}, 1005, 1000},
      {"centre rounds half away from zero (+5)", {{1000, 5000, 105, 100}}, 1003, 1003},
      {"centre rounds half away from zero (-5)", {{1000, 5000, 95, 100}}, 997, 997},
  };
  for (const auto& c : cases) {
    others = c.others;
    state = AL::Drag(start);
    auto r = step(c.targetX, 3000, unit);
    EXPECT_EQ(r.rect.x, c.expected) << c.name;
    EXPECT_TRUE(r.magnetic) << c.name;
  }
}

TEST_F(DragFixture, AxesAreDecidedApartAndTheFreeAxisRounds) {
  auto r = step(500.5, 103, unit);  // x free (rounds half away), y snaps to 100 (against the bottom)
  EXPECT_EQ(r.rect, (ScreenRect{501, 100, 100, 100}));
  EXPECT_TRUE(r.magnetic);
  EXPECT_FALSE(state.snappedX.has_value());
  EXPECT_EQ(state.snappedY, 100);
  others.clear();
  state = AL::Drag(start);
  auto none = step(-0.5, 2.4, unit);
  EXPECT_EQ(none.rect, (ScreenRect{-1, 2, 100, 100}));
  EXPECT_FALSE(none.magnetic);
}

TEST_F(DragFixture, OverlapMeansInteriorsOnly) {
  auto touching = step(900, 0, unit);
  EXPECT_EQ(touching.rect, (ScreenRect{900, 0, 100, 100}));
  EXPECT_FALSE(touching.overlaps);
  state = AL::Drag(start);
  auto inside = step(1050, 0, unit);
  EXPECT_TRUE(inside.overlaps);
}

TEST_F(DragFixture, ClampKeepsTwelveViewPointsInsideTheCanvas) {
  others.clear();
  // zoom 0.5, offsets 10: loX = (12 - 10) / 0.5 = 4, hiX = (300 - 12 - 10) / 0.5 - 100 = 456.
  Viewport v{0.5, 10, 10};
  auto left = AL::drag(state, -1000, 0, others, v, 300, 300);
  EXPECT_EQ(left.rect.x, 4);
  auto right = AL::drag(state, 1000, 0, others, v, 300, 300);
  EXPECT_EQ(right.rect.x, 456);
  // Fractions round inwards: loX = (12 - 10.3) / 0.5 = 3.4 -> 4, hiX = (301 - 22.3) / 0.5 - 100 = 457.4 -> 457.
  Viewport f{0.5, 10.3, 10.3};
  EXPECT_EQ(AL::drag(state, -1000, -1000, others, f, 301, 301).rect, (ScreenRect{4, 4, 100, 100}));
  EXPECT_EQ(AL::drag(state, 1000, 1000, others, f, 301, 301).rect, (ScreenRect{457, 457, 100, 100}));
  // A canvas too small for the display with its margins leaves the axis alone.
  auto small = AL::drag(state, 1000, 30, others, v, 60, 300);
  EXPECT_EQ(small.rect.x, 1000);
  EXPECT_EQ(small.rect.y, 30);
}

TEST_F(DragFixture, ClampDoesNotTouchTheSnap) {
  Viewport v{1, 0, 0};
  others = {{2000, 0, 100, 100}};
  auto r = AL::drag(state, 2000, 0, others, v, 500, 500);  // snaps to 2000, clamped to 388
  EXPECT_EQ(r.rect.x, 388);
  EXPECT_TRUE(r.magnetic);
  EXPECT_EQ(state.snappedX, 2000);
}

TEST(ArrangementLayoutTest, NudgeSteps) {
  struct Case {
    double zoom;
    bool shift;
    std::int64_t step;
  };
  const Case cases[] = {{0.2, false, 10}, {0.2, true, 50}, {0.1, false, 20}, {0.1, true, 100}, {10, false, 1}};
  const ScreenRect rect{0, 0, 100, 100};
  for (const auto& c : cases) {
    Viewport v{c.zoom, 500, 500};
    auto moved = AL::nudge(rect, 1, -1, c.shift, {}, v, 1e6, 1e6);
    ASSERT_TRUE(moved.has_value()) << c.zoom;
    EXPECT_EQ(*moved, (ScreenRect{c.step, -c.step, 100, 100})) << c.zoom << " shift " << c.shift;
  }
}

TEST(ArrangementLayoutTest, NudgeRefusesOverlapAndTheCanvasMargin) {
  const ScreenRect rect{100, 100, 100, 100};
  Viewport v{1, 0, 0};  // step 2
  // Touching is allowed; a display already touched in that direction stops the step.
  EXPECT_TRUE(AL::nudge(rect, 1, 0, false, {{202, 100, 50, 50}}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge(rect, 1, 0, false, {{200, 100, 50, 50}}, v, 1000, 1000).has_value());
  // Left margin: x must stay at least 12; right: maxX at most width - 12.
  EXPECT_TRUE(AL::nudge({14, 100, 100, 100}, -1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({13, 100, 100, 100}, -1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_TRUE(AL::nudge({886, 100, 100, 100}, 1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({887, 100, 100, 100}, 1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({100, 13, 100, 100}, 0, -1, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({100, 887, 100, 100}, 0, 1, false, {}, v, 1000, 1000).has_value());
}

// A step that would run into another display stops where the two touch, so a
// run of presses ends flush against it; a display passed beside, or behind the
// moving one, does not stop it.
TEST(ArrangementLayoutTest, NudgeStopsWhereItMeetsAnotherDisplay) {
  struct Case {
    const char* what;
    int dx;
    int dy;
    ScreenRect other;
    std::optional<ScreenRect> moved;
  };
  const ScreenRect rect{1000, 0, 1366, 1024};
  Viewport v{0.1, 300, 100};  // step 20
  const Case cases[] = {
      {"left into the main display 7 points away", -1, 0, {-373, 3, 1366, 1024}, ScreenRect{993, 0, 1366, 1024}},
      {"right into a display", 1, 0, {2376, 500, 800, 600}, ScreenRect{2376 - 1366, 0, 1366, 1024}},
      {"up into a display above", 0, -1, {1200, -905, 500, 900}, ScreenRect{1000, -5, 1366, 1024}},
      {"down into a display below", 0, 1, {0, 1030, 3000, 500}, ScreenRect{1000, 6, 1366, 1024}},
      {"already touching on the left", -1, 0, {-366, 3, 1366, 1024}, std::nullopt},
      {"beside, not in the way", -1, 0, {900, 1024, 50, 50}, ScreenRect{980, 0, 1366, 1024}},
      {"behind the moving one", -1, 0, {2366, 0, 100, 100}, ScreenRect{980, 0, 1366, 1024}},
      {"far enough away", -1, 0, {-400, 0, 1366, 1024}, ScreenRect{980, 0, 1366, 1024}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AL::nudge(rect, c.dx, c.dy, false, {c.other}, v, 1e4, 1e4), c.moved) << c.what;
  }
  // Of two in the way, the nearer one stops it.
  EXPECT_EQ(AL::nudge(rect, -1, 0, false, {{-380, 0, 1366, 1024}, {-370, 500, 1366, 1024}}, v, 1e4, 1e4),
            (ScreenRect{996, 0, 1366, 1024}));
}

TEST(ArrangementLayoutTest, ADegenerateViewportNeverOverflows) {
  Viewport zero{0, 0, 0};
  AL::Drag state(ScreenRect{0, 0, 100, 100});
  auto r = AL::drag(state, 1e300, -1e300, {}, zero, 100, 100);
  EXPECT_EQ(r.rect.width, 100);
  EXPECT_FALSE(AL::nudge({0, 0, 100, 100}, 1, 0, false, {}, zero, 100, 100).has_value());
  Viewport tiny{1e-30, 0, 0};
  EXPECT_FALSE(AL::nudge({0, 0, 100, 100}, 1, 1, true, {}, tiny, 100, 100).has_value());
}

}  // namespace
}  // namespace mirava
