#pragma once
// Geometry rules of the display arrangement canvas: how global display points
// map to the canvas, how the canvas zooms to fit every display, how a dragged
// display snaps to the others and lets go again, and how arrow keys nudge it.
// Pure functions; the only state is the caller's Drag. Distances that decide
// snapping and margins are view points (global distance × zoom), so the feel
// of the canvas does not change with the zoom.

#include <optional>
#include <vector>

#include "screens/ScreenRect.h"

namespace mirava {

namespace ArrangementLayout {

constexpr double snapDistance = 12;    // a candidate qualifies when strictly closer
constexpr double releaseDistance = 18;  // a held snap stays while at most this far
constexpr double padding = 24;          // free margin on each side of a fitted viewport
constexpr double maxZoom = 0.2;         // view points per global point
constexpr double edgeMargin = 12;       // a display keeps this far from the canvas's edges

// Global points to view points; the canvas is flipped, so y grows downwards in both.
struct Viewport {
  double zoom = maxZoom;
  double offsetX = 0;
  double offsetY = 0;

  double viewX(std::int64_t x) const { return static_cast<double>(x) * zoom + offsetX; }
  double viewY(std::int64_t y) const { return static_cast<double>(y) * zoom + offsetY; }
  FloatRect viewRect(const ScreenRect& r) const {
    return {viewX(r.x), viewY(r.y), zoom * static_cast<double>(r.width), zoom * static_cast<double>(r.height)};
  }

  bool operator==(const Viewport&) const = default;
};

// One drag, from the press to the release.
struct Drag {
  explicit Drag(ScreenRect start) : origin(start) {}

  ScreenRect origin;                    // the display's rectangle when the drag began
  std::optional<std::int64_t> snappedX;  // the coordinate each axis is snapped to
  std::optional<std::int64_t> snappedY;

  bool operator==(const Drag&) const = default;
};

struct DragResult {
  ScreenRect rect;         // where the display would go; the origin's size
  bool magnetic = false;   // at least one axis is snapped
  bool overlaps = false;   // rect overlaps one of the other displays

  bool operator==(const DragResult&) const = default;
};

// The viewport that shows every rectangle, centred, within `padding` of a
// canvas of that size and never above `maxZoom`.
Viewport viewport(const std::vector<ScreenRect>& fitting, double width, double height);

// One step of a drag: deltaX/deltaY are the pointer's movement since the press,
// in global points. Updates the drag's snapped axes.
DragResult drag(Drag& state, double deltaX, double deltaY, const std::vector<ScreenRect>& others,
                const Viewport& viewport, double canvasWidth, double canvasHeight);

// One arrow-key step (dx, dy each -1, 0 or 1) of 2 view points, 10 with Shift,
// such that a keyboard can take a display anywhere a drag can, all round the
// others. Along one axis: a step that would run into another display stops
// where the two touch, and the next one crosses to the far side of it; a step
// that would slide off the end of a display's side goes round its corner onto
// the next side, by what is left of the step. Nothing when the place would
// overlap another display, meet one only at a corner, or come closer than
// `edgeMargin` to the canvas's edge.
std::optional<ScreenRect> nudge(const ScreenRect& rect, int dx, int dy, bool shift,
                                const std::vector<ScreenRect>& others, const Viewport& viewport,
                                double canvasWidth, double canvasHeight);

}  // namespace ArrangementLayout

}  // namespace mirava
