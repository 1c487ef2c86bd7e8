#include "window/ArrangementLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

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
  // Touching is allowed; crossing a display touched in that direction is
  // refused where its far side is too near the canvas's edge.
  EXPECT_TRUE(AL::nudge(rect, 1, 0, false, {{202, 100, 50, 50}}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge(rect, 1, 0, false, {{200, 100, 750, 50}}, v, 1000, 1000).has_value());
  // Left margin: x must stay at least 12; right: maxX at most width - 12.
  EXPECT_TRUE(AL::nudge({14, 100, 100, 100}, -1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({13, 100, 100, 100}, -1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_TRUE(AL::nudge({886, 100, 100, 100}, 1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({887, 100, 100, 100}, 1, 0, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({100, 13, 100, 100}, 0, -1, false, {}, v, 1000, 1000).has_value());
  EXPECT_FALSE(AL::nudge({100, 887, 100, 100}, 0, 1, false, {}, v, 1000, 1000).has_value());
}

// A step that would run into another display stops where the two touch, so a
// run of presses ends flush against it (and the next one crosses it); a
// display passed beside, or behind the moving one, does not stop it.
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
      {"already touching on the left: over to its far side", -1, 0, {-366, 3, 1366, 1024},
       ScreenRect{-366 - 1366, 0, 1366, 1024}},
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


// Main display 1440 × 900 and an iPad of 1024 × 768 (zoom 0.2: a step of 10
// points, 50 with Shift) on a canvas with room all round.
const ScreenRect mainDisplay{0, 0, 1440, 900};
const Viewport roomy{0.2, 1000, 1000};
constexpr double roomyCanvas = 10000;

ScreenRect pad(std::int64_t x, std::int64_t y) { return {x, y, 1024, 768}; }

// One arrow-key press: from where, which way, and where it ends.
struct Press {
  const char* what;
  ScreenRect from;
  int dx;
  int dy;
  ScreenRect to;
};

// A step that would slide off the end of the side carries on round the main
// display's corner by what is left of it, at all eight turns; one that ends
// exactly on the corner goes one point further, so the edges touch.
TEST(ArrangementLayoutTest, NudgeGoesRoundTheCornerOfTheDisplayItSlidesAlong) {
  const Press cases[] = {
      {"right side, down onto the bottom", pad(1440, 895), 0, 1, pad(1435, 900)},
      {"right side, up onto the top", pad(1440, -763), 0, -1, pad(1435, -768)},
      {"left side, down onto the bottom", pad(-1024, 895), 0, 1, pad(-1019, 900)},
      {"left side, up onto the top", pad(-1024, -763), 0, -1, pad(-1019, -768)},
      {"bottom, right onto the right side", pad(1435, 900), 1, 0, pad(1440, 895)},
      {"bottom, left onto the left side", pad(-1019, 900), -1, 0, pad(-1024, 895)},
      {"top, right onto the right side", pad(1435, -768), 1, 0, pad(1440, -763)},
      {"top, left onto the left side", pad(-1019, -768), -1, 0, pad(-1024, -763)},
      {"a step ending on the corner", pad(1440, 890), 0, 1, pad(1439, 900)},
      {"sliding on, not yet at the end", pad(1440, 880), 0, 1, pad(1440, 890)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AL::nudge(c.from, c.dx, c.dy, false, {mainDisplay}, roomy, roomyCanvas, roomyCanvas), c.to) << c.what;
  }
  // Round the corner only as far as is free: a display sitting just under it leaves one point.
  EXPECT_EQ(AL::nudge(pad(1440, 895), 0, 1, false, {mainDisplay, {0, 900, 1437, 500}}, roomy, roomyCanvas, roomyCanvas),
            pad(1439, 900));
  // And a loose step that would end corner to corner goes one point on.
  EXPECT_EQ(AL::nudge(pad(1450, -768), -1, 0, false, {mainDisplay}, roomy, roomyCanvas, roomyCanvas), pad(1439, -768));
  EXPECT_EQ(AL::nudge(pad(1440, -778), 0, 1, false, {mainDisplay}, roomy, roomyCanvas, roomyCanvas), pad(1440, -767));
}

// A long step round a corner ends where the display still shares a point of
// the side it came onto; a step of 1000 points (zoom 0.002) against displays
// 100 and 50 wide reaches that end from either side and in every direction.
TEST(ArrangementLayoutTest, NudgeRoundACornerKeepsAPointOfTheNewSide) {
  const ScreenRect square{0, 0, 100, 100};
  const Viewport far{0.002, 5000, 5000};  // a step of 1000 points, room all round
  const Press cases[] = {
      {"right side, down onto the bottom", {100, 50, 50, 50}, 0, 1, {-49, 100, 50, 50}},
      {"right side, up onto the top", {100, 0, 50, 50}, 0, -1, {-49, -50, 50, 50}},
      {"left side, down onto the bottom", {-50, 50, 50, 50}, 0, 1, {99, 100, 50, 50}},
      {"bottom, right onto the right side", {50, 100, 50, 50}, 1, 0, {100, -49, 50, 50}},
      {"top, left onto the left side", {0, -50, 50, 50}, -1, 0, {-50, 99, 50, 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AL::nudge(c.from, c.dx, c.dy, false, {square}, far, 1e4, 1e4), std::optional(c.to)) << c.what;
  }
}

// Where the canvas's edge leaves no room round the corner (at zoom 0.125 one
// point is an eighth of a view point), the step stops at the end of the side,
// still sharing one point of it, instead of being refused.
TEST(ArrangementLayoutTest, NudgeStopsAtTheEndOfTheSideWhereTheCornerHasNoRoom) {
  struct Case {
    const char* what;
    ScreenRect from;
    int dx;
    int dy;
    Viewport viewport;
    double canvasWidth;
    double canvasHeight;
    ScreenRect to;
  };
  // Each canvas edge lies exactly at the end-of-side place's far edge: 1667
  // below (220.375 view points), -767 above, 2463 on the right (319.875).
  const Case cases[] = {
      {"right side, down, the bottom edge near", pad(1440, 890), 0, 1, {0.125, 0, 0}, 1e4, 220.375, pad(1440, 899)},
      {"right side, up, the top edge near", pad(1440, -758), 0, -1, {0.125, 0, 107.875}, 1e4, 1e4, pad(1440, -767)},
      {"bottom, right, the right edge near", pad(1430, 900), 1, 0, {0.125, 0, 0}, 319.875, 1e4, pad(1439, 900)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AL::nudge(c.from, c.dx, c.dy, false, {mainDisplay}, c.viewport, c.canvasWidth, c.canvasHeight),
              std::optional(c.to))
        << c.what;
  }
}

// A step from a display it touches crosses it, and any display behind it, to
// the first free place beyond, where the canvas has room.
TEST(ArrangementLayoutTest, NudgeCrossesTheDisplayInItsWay) {
  struct Case {
    const char* what;
    ScreenRect from;
    int dx;
    int dy;
    std::vector<ScreenRect> others;
    std::optional<ScreenRect> to;
    Viewport viewport = roomy;
  };
  const ScreenRect external{-1920, 0, 1920, 1080};
  const Case cases[] = {
      {"right side to left side", pad(1440, 66), -1, 0, {mainDisplay}, pad(-1024, 66)},
      {"left side to right side", pad(-1024, 66), 1, 0, {mainDisplay}, pad(1440, 66)},
      {"top to bottom", pad(208, -768), 0, 1, {mainDisplay}, pad(208, 900)},
      {"bottom to top", pad(208, 900), 0, -1, {mainDisplay}, pad(208, -768)},
      {"over the main display and the one beside it", pad(1440, 66), -1, 0, {mainDisplay, external},
       pad(-1920 - 1024, 66)},
      {"beyond the canvas", pad(208, 900), 0, -1, {mainDisplay}, std::nullopt, {0.2, 1000, 100}},  // no room above
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AL::nudge(c.from, c.dx, c.dy, false, c.others, c.viewport, roomyCanvas, roomyCanvas), c.to) << c.what;
  }
}

// Every place one press leads to, and how many presses it takes, from the start.
std::map<std::pair<std::int64_t, std::int64_t>, int> presses(const ScreenRect& start,
                                                           const std::vector<ScreenRect>& others,
                                                           const Viewport& v, double width, double height,
                                                           int bound) {
  std::map<std::pair<std::int64_t, std::int64_t>, int> reached{{{start.x, start.y}, 0}};
  std::vector<ScreenRect> frontier{start};
  for (int count = 1; count <= bound && !frontier.empty(); ++count) {
    std::vector<ScreenRect> next;
    for (const ScreenRect& r : frontier) {
      for (bool shift : {false, true}) {
        for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          auto moved = AL::nudge(r, dx, dy, shift, others, v, width, height);
          if (moved && reached.emplace(std::pair{moved->x, moved->y}, count).second) next.push_back(*moved);
        }
      }
    }
    frontier = std::move(next);
  }
  return reached;
}

// The four places centred on the sides of a display, where they are free.
std::vector<ScreenRect> centredBeside(const ScreenRect& a, std::int64_t w, std::int64_t h,
                                      const std::vector<ScreenRect>& others) {
  const std::int64_t dx = (a.width - w) / 2, dy = (a.height - h) / 2;
  std::vector<ScreenRect> places;
  for (ScreenRect r : {ScreenRect{a.maxX(), a.y + dy, w, h}, ScreenRect{a.x - w, a.y + dy, w, h},
                       ScreenRect{a.x + dx, a.y - h, w, h}, ScreenRect{a.x + dx, a.maxY(), w, h}}) {
    if (std::none_of(others.begin(), others.end(), [&](const ScreenRect& o) { return o.overlaps(r); })) {
      places.push_back(r);
    }
  }
  return places;
}

// Which side of the display the place touches: 0 right, 1 left, 2 above, 3 below; -1 none.
int sideOf(const ScreenRect& r, const ScreenRect& a) {
  if (!r.touches(a)) return -1;
  return r.x == a.maxX() ? 0 : r.maxX() == a.x ? 1 : r.maxY() == a.y ? 2 : 3;
}

// From the middle of any side of any display the keyboard reaches every other
// side of every display in three dozen presses, and the middle of that side
// (within a Shift step) in four; no place it stops at overlaps another
// display or meets one only at a corner.
TEST(ArrangementLayoutTest, KeysTakeADisplayToEverySideOfEveryOther) {
  struct Case {
    const char* what;
    std::int64_t width, height;
    std::vector<ScreenRect> fixed;
  };
  const Case cases[] = {
      {"landscape iPad beside the main display", 1024, 768, {mainDisplay}},
      {"portrait iPad beside the main display", 834, 1194, {mainDisplay}},
      {"an external display left of the main one", 1024, 768, {mainDisplay, {-1920, -90, 1920, 1080}}},
  };
  constexpr int sideBound = 36;
  constexpr int middleBound = 48;
  constexpr std::int64_t shiftStep = 50;
  for (const auto& c : cases) {
    // Room for the iPad on every side of everything, as a drag would have.
    std::vector<ScreenRect> fitting = c.fixed;
    for (const auto& f : c.fixed) {
      fitting.push_back({f.x - c.width, f.y - c.height, f.width + 2 * c.width, f.height + 2 * c.height});
    }
    // Just large enough for that at zoom 0.2 (steps of 10 and 50 points).
    std::int64_t minX = fitting[0].x, maxX = fitting[0].maxX(), minY = fitting[0].y, maxY = fitting[0].maxY();
    for (const auto& r : fitting) {
      minX = std::min(minX, r.x), maxX = std::max(maxX, r.maxX()), minY = std::min(minY, r.y), maxY = std::max(maxY, r.maxY());
    }
    const double width = static_cast<double>(maxX - minX) * 0.2 + 50, height = static_cast<double>(maxY - minY) * 0.2 + 50;
    const Viewport v = AL::viewport(fitting, width, height);
    ASSERT_DOUBLE_EQ(v.zoom, 0.2) << c.what;
    std::vector<std::pair<ScreenRect, const ScreenRect*>> starts;  // a place and the display it is beside
    for (const auto& f : c.fixed) {
      for (const auto& r : centredBeside(f, c.width, c.height, c.fixed)) starts.emplace_back(r, &f);
    }
    for (const auto& [start, unused] : starts) {
      const auto reached = presses(start, c.fixed, v, width, height, middleBound);
      for (const auto& [target, beside] : starts) {
        const int side = sideOf(target, *beside);
        int toSide = middleBound + 1, toMiddle = middleBound + 1;
        for (const auto& [at, count] : reached) {
          if (sideOf({at.first, at.second, c.width, c.height}, *beside) != side) continue;
          toSide = std::min(toSide, count);
          if (std::llabs(at.first - target.x) <= shiftStep && std::llabs(at.second - target.y) <= shiftStep) {
            toMiddle = std::min(toMiddle, count);
          }
        }
        EXPECT_LE(toSide, sideBound) << c.what << ": from " << start << " to beside " << *beside << " like " << target;
        EXPECT_LE(toMiddle, middleBound) << c.what << ": from " << start << " to " << target;
      }
      for (const auto& [at, count] : reached) {
        const ScreenRect r{at.first, at.second, c.width, c.height};
        const bool touches = std::any_of(c.fixed.begin(), c.fixed.end(), [&](const ScreenRect& o) { return r.touches(o); });
        const bool corner = std::any_of(c.fixed.begin(), c.fixed.end(), [&](const ScreenRect& o) {
          return (r.x == o.maxX() || r.maxX() == o.x) && (r.y == o.maxY() || r.maxY() == o.y);
        });
        EXPECT_FALSE(corner && !touches) << c.what << ": " << r << " meets a display only at a corner";
        EXPECT_TRUE(std::none_of(c.fixed.begin(), c.fixed.end(), [&](const ScreenRect& o) { return r.overlaps(o); }))
            << c.what << ": " << r;
      }
    }
  }
}

}  // namespace
}  // namespace mirava
