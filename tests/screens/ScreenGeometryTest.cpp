/*
 * Pins down the arithmetic that places displays on a desktop and sizes their streams, mostly with
 * tables of inputs and exact results. Rectangles use integer desktop coordinates with y growing
 * downwards, so a place above the main display has a negative y. Overlap and contact come first
 * because the search for a free spot and the restoring of a saved one rest on them. The last test
 * covers the choice between an extended and a mirrored display, which depends on a replaceable
 * global probe.
 */
#include "screens/ScreenGeometry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screens/DisplayCapability.h"

namespace mirava {
namespace {

using ScreenGeometry::Placement;
using ScreenGeometry::StreamSize;

const ScreenRect kMain{0, 0, 1440, 900};

// Overlapping and touching exclude each other: touching needs a shared stretch of edge, so a
// common corner is neither.
struct EdgeCase {
  ScreenRect a, b;
  bool overlaps, touches;
};

TEST(ScreenRect, OverlapAndContact) {
  const EdgeCase cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, true, false},      // interiors meet
      {{0, 0, 10, 10}, {10, 0, 10, 10}, false, true},     // shared vertical edge
      {{0, 0, 10, 10}, {0, 10, 10, 10}, false, true},     // shared horizontal edge
      {{0, 0, 10, 10}, {-10, 3, 10, 2}, false, true},     // left edge, partly
      {{0, 0, 10, 10}, {10, 10, 10, 10}, false, false},   // corner only
      {{0, 0, 10, 10}, {-5, -10, 5, 10}, false, false},   // other corner only
      {{0, 0, 10, 10}, {11, 0, 10, 10}, false, false},    // apart
      {{0, 0, 10, 10}, {2, 2, 2, 2}, true, false},        // inside
  };
  for (const auto& c : cases) {
    // Both relations are checked in both directions, since they must not depend on which rectangle
    // is asked.
    EXPECT_EQ(c.a.overlaps(c.b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(c.b.overlaps(c.a), c.overlaps) << c.b << " " << c.a;
    EXPECT_EQ(c.a.touches(c.b), c.touches) << c.a << " " << c.b;
    EXPECT_EQ(c.b.touches(c.a), c.touches) << c.b << " " << c.a;
  }
  EXPECT_EQ((ScreenRect{-3, 4, 10, 20}.maxX()), 7);
  EXPECT_EQ((ScreenRect{-3, 4, 10, 20}.maxY()), 24);
}

TEST(ScreenRect, JsonRoundTripAndRejects) {
  ScreenRect r{-1024, 66, 1024, 768};
  // The text is compared exactly, so the order of the keys is part of the format.
  EXPECT_EQ(toJson(r), R"({"x":-1024,"y":66,"width":1024,"height":768})");
  EXPECT_EQ(screenRectFromJson(nlohmann::json::parse(toJson(r))), r);
  // Each text is valid JSON, so parsing succeeds and the refusal has to come from
  // screenRectFromJson. The two huge values fail differently: the first does not fit a signed
  // 64-bit integer, while the second fits but would overflow once the width is added for maxX().
  for (const char* bad : {R"([1,2,3,4])", R"({"x":1,"y":2,"width":3})", R"({"x":1.5,"y":2,"width":3,"height":4})",
                          R"({"x":"1","y":2,"width":3,"height":4})", R"({"x":18446744073709551615,"y":2,"width":3,"height":4})",
                          R"({"x":9223372036854775807,"y":2,"width":3,"height":4})", R"({"x":1,"y":2,"width":-3,"height":4})"}) {
    EXPECT_FALSE(screenRectFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

struct FindCase {
  const char* name;
  std::vector<ScreenRect> among;
  std::int64_t width, height;
  ScreenRect expected;
};

// The first rectangle is the anchor. Its right side is tried first, centred: (900 - 768) / 2 = 66.
// Then come the left and the space above, where x is (1440 - 1024) / 2 = 208. In the sliding case
// the centred y of (900 - 1366) / 2 = -233 would run into the display that ends at y = 0, so the
// spot moves down to 0.
TEST(ScreenGeometry, FindFree) {
  const FindCase cases[] = {
      {"empty list", {}, 800, 600, {0, 0, 800, 600}},
      {"right of the main display", {kMain}, 1024, 768, {1440, 66, 1024, 768}},
      {"right taken: left", {kMain, {1440, 66, 1024, 768}}, 1024, 768, {-1024, 66, 1024, 768}},
      {"both sides taken: above", {kMain, {1440, 66, 1024, 768}, {-1024, 66, 1024, 768}}, 1024, 768, {208, -768, 1024, 768}},
      {"slides down beside a display above right",
       {kMain, {1440, -1080, 1920, 1080}}, 1024, 1366, {1440, 0, 1024, 1366}},
      {"halves round away from zero", {{0, 0, 1001, 901}}, 1000, 900, {1001, 1, 1000, 900}},
      {"all four strips taken: around the next rectangle",
       {{0, 0, 100, 100}, {100, 0, 10, 100}, {-10, 0, 10, 100}, {0, -10, 100, 10}, {0, 100, 100, 10}},
       50, 50, {110, 25, 50, 50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenGeometry::findFree(c.width, c.height, c.among), c.expected) << c.name;
    // An exact match could still hide a wrong expectation, so the result is also checked against
    // the list it had to avoid.
    EXPECT_TRUE(ScreenGeometry::isFree(ScreenGeometry::findFree(c.width, c.height, c.among), c.among)) << c.name;
  }
}

TEST(ScreenGeometry, FindFreeFallsBackToTheOtherRectangles) {
  // Every side of the anchor is closed, so the centred spots around the next
  // rectangles are tried in list order: right of the second one is free.
  std::vector<ScreenRect> among{{0, 0, 10, 10}, {10, -1000, 1000, 3000}, {-1000, -1000, 1000, 3000},
                                {0, -1000, 10, 1000}, {0, 10, 10, 1000}};
  // The second rectangle ends at x = 1010, and centring on its height gives -1000 + (3000 - 20) /
  // 2 = 490.
  EXPECT_EQ(ScreenGeometry::findFree(20, 20, among), (ScreenRect{1010, 490, 20, 20}));
}

// The flag in a Placement says that a saved spot had to be given up. It stays false when there was
// none to give up.
TEST(ScreenGeometry, Restore) {
  std::vector<ScreenRect> occupied{kMain};
  std::vector<ScreenRect> reserved{{1440, 66, 1024, 768}};
  // A saved spot of the right size that overlaps nothing occupied stays, even
  // over a reserved one.
  EXPECT_EQ(ScreenGeometry::restore(ScreenRect{1440, 66, 1024, 768}, 1024, 768, occupied, reserved),
            (Placement{{1440, 66, 1024, 768}, false}));
  // Another size: a new spot that also avoids the reserved rectangles.
  EXPECT_EQ(ScreenGeometry::restore(ScreenRect{1440, 66, 800, 600}, 1024, 768, occupied, reserved),
            (Placement{{-1024, 66, 1024, 768}, true}));
  // Overlapping an occupied display: moved.
  EXPECT_EQ(ScreenGeometry::restore(ScreenRect{100, 100, 1024, 768}, 1024, 768, occupied, {}),
            (Placement{{1440, 66, 1024, 768}, true}));
  // Nothing saved: found without the reserved ones, not moved.
  EXPECT_EQ(ScreenGeometry::restore(std::nullopt, 1024, 768, occupied, reserved),
            (Placement{{1440, 66, 1024, 768}, false}));
}

// The width is limited by the cap, the height follows the aspect, and both come out even and at
// least 2. For 2732 x 2048 at cap 1536 the height is 1151.4, which rounds to 1151 and then drops
// to 1150. A small source is not enlarged, and a source with a side of zero or less falls back to
// a 4:3 shape.
TEST(ScreenGeometry, StreamSize) {
  struct Case {
    std::int64_t pw, ph, cap;
    StreamSize expected;
  } cases[] = {
      {2732, 2048, 1024, {1024, 768}}, {2732, 2048, 1536, {1536, 1150}}, {1001, 751, 2000, {1000, 750}},
      {0, 100, 1024, {1024, 768}},     {0, 0, 0, {2, 2}},                 {100, 100, 0, {2, 2}},
      {3, 1, 1024, {2, 2}},            {2048, 1536, 1024, {1024, 768}},   {1366, 1024, 1024, {1024, 768}},
      {-5, 10, 1025, {1024, 768}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenGeometry::streamSize(c.pw, c.ph, c.cap), c.expected) << c.pw << "x" << c.ph << " cap " << c.cap;
  }
}

// The cut-out keeps the source's own aspect turned on its side, not a fixed 16:9. For 1440 x 900
// the upright width is 900 x 900 / 1440 = 562.5, centred at (1440 - 562.5) / 2 = 438.75. A source
// already in the wanted orientation, or without area, comes back unchanged.
TEST(ScreenGeometry, MirrorRegion) {
  struct Case {
    FloatRect in;
    bool portrait;
    FloatRect expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, true, {656.25, 0, 607.5, 1080}},
      {{0, 0, 1920, 1080}, false, {0, 0, 1920, 1080}},
      {{0, 0, 1080, 1920}, false, {0, 656.25, 1080, 607.5}},
      {{0, 0, 1080, 1920}, true, {0, 0, 1080, 1920}},
      {{0, 0, 1440, 900}, true, {438.75, 0, 562.5, 900}},
      {{10, 20, 0, 100}, false, {10, 20, 0, 100}},
      {{100, 50, 1000, 1000}, true, {100, 50, 1000, 1000}},  // square counts as not upright
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenGeometry::mirrorRegion(c.in, c.portrait), c.expected) << c.in << " portrait " << c.portrait;
  }
}

TEST(ScreenGeometry, DockSideLooksAtHorizontalExtentOnly) {
  EXPECT_EQ(ScreenGeometry::dockSide({-1024, 66, 1024, 768}, kMain), "left");
  EXPECT_EQ(ScreenGeometry::dockSide({1440, 66, 1024, 768}, kMain), "right");
  EXPECT_EQ(ScreenGeometry::dockSide({3000, -5000, 100, 100}, kMain), "right");
  EXPECT_EQ(ScreenGeometry::dockSide({208, -768, 1024, 768}, kMain), std::nullopt);
  // This one lies below the main display but starts one column inside its right edge, so it
  // belongs to neither side.
  EXPECT_EQ(ScreenGeometry::dockSide({1439, 900, 1024, 768}, kMain), std::nullopt);
}

TEST(DisplayCapability, SimulationSkipsTheProbe) {
  // The probe and the flag are globals shared with other tests. The replacement captures locals by
  // reference, so it must be taken out before this function returns. The checks in between are
  // EXPECTs, which do not leave the test early and so let the restoring lines run.
  auto savedProbe = DisplayCapability::probe;
  bool savedFlag = DisplayCapability::simulateUnavailable;
  int calls = 0;
  bool answer = true;
  DisplayCapability::probe = [&] { ++calls; return answer; };
  DisplayCapability::simulateUnavailable = true;
  EXPECT_FALSE(DisplayCapability::available());
  EXPECT_EQ(calls, 0);
  DisplayCapability::simulateUnavailable = false;
  EXPECT_TRUE(DisplayCapability::available());
  answer = false;
  EXPECT_FALSE(DisplayCapability::available());
  // Two calls for two questions: the answer is asked for anew and not remembered.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(DisplayFallbackPolicy::decide(true), DisplayMode::extended);
  EXPECT_EQ(DisplayFallbackPolicy::decide(false), DisplayMode::mirrorFallback);
  DisplayCapability::probe = savedProbe;
  DisplayCapability::simulateUnavailable = savedFlag;
}

}  // namespace
}  // namespace mirava
