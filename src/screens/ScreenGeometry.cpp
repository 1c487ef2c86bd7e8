/*
 * Works out where a display goes in the arrangement and how large its picture is, with integer
 * rectangles for places and floating point for scaling and cropping. Placement starts at restore,
 * which keeps a saved rectangle when it can and otherwise asks findFree. That tries each side of
 * the first rectangle, centred and then slid along the side, before it looks around the other
 * rectangles. The order of the list therefore matters: the first entry is the anchor, the rest are
 * obstacles and later anchors.
 */
#include "screens/ScreenGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace mirava::ScreenGeometry {

namespace {

// Halves away from zero.
std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

// Drops an odd remainder; a side of 2 or less becomes 2.
int makeEven(std::int64_t value) {
  std::int64_t even = value - value % 2;
  // INT32_MAX - 1 is the largest even int. Zero and negative input also end up as 2.
  return even <= 2 ? 2 : static_cast<int>(std::min<std::int64_t>(even, INT32_MAX - 1));
}

// Right, left, above, below `a`, centred along the shared side.
std::array<ScreenRect, 4> candidates(std::int64_t w, std::int64_t h, const ScreenRect& a) {
  // Negative when the new display is longer than the anchor: heights 1080 and 1440 give dy = -180,
  // so it sticks out equally at both ends.
  std::int64_t dy = roundHalfAway(static_cast<double>(a.height - h) / 2.0);
  std::int64_t dx = roundHalfAway(static_cast<double>(a.width - w) / 2.0);
  return {ScreenRect{a.maxX(), a.y + dy, w, h}, ScreenRect{a.x - w, a.y + dy, w, h},
          ScreenRect{a.x + dx, a.y - h, w, h}, ScreenRect{a.x + dx, a.maxY(), w, h}};
}

// Slides `candidate` along the side of `anchor` it sits on, to the nearest
// position just past one of the occupied rectangles where it still touches
// the anchor and overlaps nothing.
std::optional<ScreenRect> freePosition(const ScreenRect& candidate, const ScreenRect& anchor,
                                       const std::vector<ScreenRect>& among) {
  bool vertical = candidate.x == anchor.maxX() || candidate.maxX() == anchor.x;
  std::int64_t reference = vertical ? candidate.y : candidate.x;
  std::vector<std::int64_t> positions;
  for (const ScreenRect& r : among) {
    if (vertical) {
      positions.push_back(r.y - candidate.height);
      positions.push_back(r.maxY());
    } else {
      positions.push_back(r.x - candidate.width);
      positions.push_back(r.maxX());
    }
  }
  // Nearest first, so the display leaves the centre by as little as possible. From y = 200 with
  // height 800, a rectangle spanning 100 to 600 offers -700 and 600; 600 is tried first, being 400
  // away instead of 900.
  std::stable_sort(positions.begin(), positions.end(), [reference](std::int64_t a, std::int64_t b) {
    return std::llabs(a - reference) < std::llabs(b - reference);
  });
  for (std::int64_t p : positions) {
    ScreenRect slid = vertical ? ScreenRect{candidate.x, p, candidate.width, candidate.height}
                               : ScreenRect{p, candidate.y, candidate.width, candidate.height};
    if (slid.touches(anchor) && isFree(slid, among)) return slid;
  }
  return std::nullopt;
}

}  // namespace

bool isFree(const ScreenRect& rect, const std::vector<ScreenRect>& among) {
  return std::none_of(among.begin(), among.end(), [&](const ScreenRect& r) { return rect.overlaps(r); });
}

ScreenRect findFree(std::int64_t w, std::int64_t h, const std::vector<ScreenRect>& among) {
  if (among.empty()) return ScreenRect{0, 0, w, h};
  const ScreenRect& a = among.front();
  // One unit thick along each full side, in the same order as candidates. A display covering even
  // part of a strip rules that side out of the first loop.
  const std::array<ScreenRect, 4> strips = {ScreenRect{a.maxX(), a.y, 1, a.height}, ScreenRect{a.x - 1, a.y, 1, a.height},
                                            ScreenRect{a.x, a.y - 1, a.width, 1}, ScreenRect{a.x, a.maxY(), a.width, 1}};
  const std::array<ScreenRect, 4> centred = candidates(w, h, a);
  for (std::size_t side = 0; side < 4; ++side) {
    if (!isFree(strips[side], among)) continue;
    if (isFree(centred[side], among)) return centred[side];
    if (auto slid = freePosition(centred[side], a, among)) return *slid;
  }
  // Sides skipped above get their chance here, but only with centred places.
  for (const ScreenRect& r : among) {
    for (const ScreenRect& c : candidates(w, h, r)) {
      if (isFree(c, among)) return c;
    }
  }
  // Last resort, right of everything: nothing can overlap there, though the place may not touch
  // the first rectangle.
  std::int64_t right = a.maxX();
  for (const ScreenRect& r : among) right = std::max(right, r.maxX());
  return ScreenRect{right, a.y, w, h};
}

Placement restore(const std::optional<ScreenRect>& preferred, std::int64_t w, std::int64_t h,
                  const std::vector<ScreenRect>& among, const std::vector<ScreenRect>& reserving) {
  if (!preferred) return {findFree(w, h, among), false};
  // Reserved rectangles do not count against a saved position, only against its replacement. With
  // no saved position they are ignored too.
  if (preferred->width == w && preferred->height == h && isFree(*preferred, among)) return {*preferred, false};
  std::vector<ScreenRect> occupied = among;
  occupied.insert(occupied.end(), reserving.begin(), reserving.end());
  return {findFree(w, h, occupied), true};
}

StreamSize streamSize(std::int64_t pw, std::int64_t ph, std::int64_t longEdge) {
  // Without a usable size the picture is taken as 4:3: a long edge of 1280 gives 1280 x 960.
  if (pw < 1 || ph < 1 || longEdge < 1) return {makeEven(longEdge), makeEven(3 * longEdge / 4)};
  // 2732 x 2048 with a long edge of 1920 scales to 1920 x 1439, and makeEven turns that into 1920
  // x 1438.
  double s = std::min(static_cast<double>(longEdge) / static_cast<double>(std::max(pw, ph)), 1.0);
  return {makeEven(roundHalfAway(s * static_cast<double>(pw))), makeEven(roundHalfAway(s * static_cast<double>(ph)))};
}

FloatRect mirrorRegion(const FloatRect& r, bool portrait) {
  double w = r.width;
  double h = r.height;
  // The negated test also sends NaN sides back unchanged.
  if (!(w > 0 && h > 0) || (w < h) == portrait) return r;
  // Inverts the aspect ratio inside the old bounds: 1920 x 1080 cropped to portrait gives 607.5 x
  // 1080, starting 656.25 from the left.
  double width = std::min(h * h / w, w);
  double height = std::min(w * w / h, h);
  return FloatRect{r.x + w / 2 - width / 2, r.y + h / 2 - height / 2, width, height};
}

// Touching edges count as beside; overlapping horizontal extents, as with one display above the
// other, give nothing.
std::optional<std::string> dockSide(const ScreenRect& d, const ScreenRect& m) {
  if (m.x >= d.maxX()) return "left";
  if (d.x >= m.maxX()) return "right";
  return std::nullopt;
}

}  // namespace mirava::ScreenGeometry
