#pragma once
// Stateless placement and size rules of the display arrangement: where a new
// display goes beside the others, whether a saved position still holds, the
// size of an encoded stream, the crop of a mirror and the side a display docks
// on. Pure functions of their arguments; any thread.

#include <optional>
#include <string>
#include <vector>

#include "screens/ScreenRect.h"

namespace mirava::ScreenGeometry {

struct Placement {
  ScreenRect rect;
  bool moved = false;
  bool operator==(const Placement&) const = default;
};

struct StreamSize {
  int width = 0;
  int height = 0;
  bool operator==(const StreamSize&) const = default;
};

// True when `rect` overlaps none of `among` (an empty list gives true).
bool isFree(const ScreenRect& rect, const std::vector<ScreenRect>& among);
// A free rectangle of that size beside the first rectangle of `among`
// (callers put the main display first).
ScreenRect findFree(std::int64_t width, std::int64_t height, const std::vector<ScreenRect>& among);
// Keeps a saved position of the right size that overlaps nothing occupied;
// otherwise finds a new one that also avoids the reserved rectangles.
Placement restore(const std::optional<ScreenRect>& preferred, std::int64_t width, std::int64_t height,
                  const std::vector<ScreenRect>& among, const std::vector<ScreenRect>& reserving);
// The encoded picture's size: never enlarged, long edge at most `longEdge`,
// both sides even and at least 2.
StreamSize streamSize(std::int64_t pixelWidth, std::int64_t pixelHeight, std::int64_t longEdge);
// The centred part of `bounds` with the iPad's orientation.
FloatRect mirrorRegion(const FloatRect& bounds, bool portrait);
// "left" or "right" of the main display by horizontal extent only.
std::optional<std::string> dockSide(const ScreenRect& display, const ScreenRect& main);

}  // namespace mirava::ScreenGeometry
