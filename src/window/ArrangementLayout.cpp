#include "window/ArrangementLayout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "screens/ScreenGeometry.h"

namespace mirava::ArrangementLayout {

namespace {

// Far beyond any display space, yet safe to add and subtract in 64 bits.
constexpr double coordinateLimit = 1e15;

// Nearest whole number, halves away from zero; a value that is no number (from
// a zoom of zero) counts as 0 and huge values are capped, so nothing overflows.
std::int64_t whole(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int64_t>(std::round(std::clamp(value, -coordinateLimit, coordinateLimit)));
}

std::int64_t wholeFloor(double value) { return whole(std::floor(value)); }
std::int64_t wholeCeil(double value) { return whole(std::ceil(value)); }

// One axis of a rectangle: its start and its length.
struct Span {
  std::int64_t start;
  std::int64_t length;
  std::int64_t end() const { return start + length; }
};

Span horizontal(const ScreenRect& r) { return {r.x, r.width}; }
Span vertical(const ScreenRect& r) { return {r.y, r.height}; }

// The five places on one axis where a display of `length` lines up with `o`:
// starts aligned, ends aligned, against its near side, against its far side, centred.
std::array<std::int64_t, 5> candidates(Span o, std::int64_t length) {
  return {o.start, o.end() - length, o.start - length, o.end(),
          o.start + whole(static_cast<double>(o.length - length) / 2)};
}

// Decides one axis of a drag step; returns the coordinate and whether it is snapped.
std::pair<std::int64_t, bool> dragAxis(Span origin, double delta, std::optional<std::int64_t>& snapped,
                                       const std::vector<ScreenRect>& others, Span (*axis)(const ScreenRect&),
                                       double zoom) {
  double target = static_cast<double>(origin.start) + delta;
  if (snapped && zoom * std::abs(target - static_cast<double>(*snapped)) <= releaseDistance) {
    return {*snapped, true};
  }
  std::optional<std::int64_t> winner;
  double winnerDistance = std::numeric_limits<double>::infinity();
  for (const auto& other : others) {
    for (std::int64_t candidate : candidates(axis(other), origin.length)) {
      double distance = zoom * std::abs(target - static_cast<double>(candidate));
      if (distance < snapDistance && distance < winnerDistance) {
        winner = candidate;
        winnerDistance = distance;
      }
    }
  }
  snapped = winner;
  if (winner) return {*winner, true};
  return {whole(target), false};
}

// Keeps a coordinate `edgeMargin` view points inside the canvas when it fits.
std::int64_t clampAxis(std::int64_t value, std::int64_t length, double offset, double zoom, double canvasLength) {
  double low = (edgeMargin - offset) / zoom;
  double high = (canvasLength - edgeMargin - offset) / zoom - static_cast<double>(length);
  if (!(low <= high)) return value;  // too small a canvas (or no usable zoom): leave the axis alone
  return std::min(wholeFloor(high), std::max(wholeCeil(low), value));
}

// How far of `step` a display may travel along one axis before it meets
// another display: a step into a neighbour stops where the two touch, so a run
// of presses ends flush against it. Displays it already overlaps do not count.
std::int64_t travelBefore(const ScreenRect& rect, int dx, int dy, std::int64_t step,
                          const std::vector<ScreenRect>& others) {
  const ScreenRect swept{dx < 0 ? rect.x - step : rect.x, dy < 0 ? rect.y - step : rect.y,
                         rect.width + (dx != 0 ? step : 0), rect.height + (dy != 0 ? step : 0)};
  std::int64_t travel = step;
  for (const auto& other : others) {
    if (!other.overlaps(swept) || other.overlaps(rect)) continue;
    std::int64_t gap = 0;
    if (dx < 0) gap = rect.x - other.maxX();
    if (dx > 0) gap = other.x - rect.maxX();
    if (dy < 0) gap = rect.y - other.maxY();
    if (dy > 0) gap = other.y - rect.maxY();
    travel = std::clamp<std::int64_t>(gap, 0, travel);
  }
  return travel;
}

}  // namespace

Viewport viewport(const std::vector<ScreenRect>& fitting, double width, double height) {
  if (fitting.empty() || width <= 2 * padding || height <= 2 * padding) return Viewport{maxZoom, 0, 0};
  std::int64_t minX = fitting.front().x, maxX = fitting.front().maxX();
  std::int64_t minY = fitting.front().y, maxY = fitting.front().maxY();
  for (const auto& r : fitting) {
    minX = std::min(minX, r.x);
    maxX = std::max(maxX, r.maxX());
    minY = std::min(minY, r.y);
    maxY = std::max(maxY, r.maxY());
  }
  double spanX = static_cast<double>(std::max<std::int64_t>(maxX - minX, 1));
  double spanY = static_cast<double>(std::max<std::int64_t>(maxY - minY, 1));
  double zoom = std::min({maxZoom, (width - 2 * padding) / spanX, (height - 2 * padding) / spanY});
  double centreX = (static_cast<double>(minX) + static_cast<double>(maxX)) / 2;
  double centreY = (static_cast<double>(minY) + static_cast<double>(maxY)) / 2;
  return Viewport{zoom, width / 2 - centreX * zoom, height / 2 - centreY * zoom};
}

DragResult drag(Drag& state, double deltaX, double deltaY, const std::vector<ScreenRect>& others,
                const Viewport& viewport, double canvasWidth, double canvasHeight) {
  const ScreenRect& origin = state.origin;
  auto [x, snappedX] = dragAxis(horizontal(origin), deltaX, state.snappedX, others, horizontal, viewport.zoom);
  auto [y, snappedY] = dragAxis(vertical(origin), deltaY, state.snappedY, others, vertical, viewport.zoom);
  x = clampAxis(x, origin.width, viewport.offsetX, viewport.zoom, canvasWidth);
  y = clampAxis(y, origin.height, viewport.offsetY, viewport.zoom, canvasHeight);
  ScreenRect rect{x, y, origin.width, origin.height};
  return DragResult{rect, snappedX || snappedY, !ScreenGeometry::isFree(rect, others)};
}

std::optional<ScreenRect> nudge(const ScreenRect& rect, int dx, int dy, bool shift,
                                const std::vector<ScreenRect>& others, const Viewport& viewport,
                                double canvasWidth, double canvasHeight) {
  double zoom = viewport.zoom;
  std::int64_t step = std::max<std::int64_t>(1, whole((shift ? 10.0 : 2.0) / zoom));
  if ((dx == 0) != (dy == 0)) step = travelBefore(rect, dx, dy, step, others);
  if (step == 0) return std::nullopt;
  ScreenRect moved{rect.x + dx * step, rect.y + dy * step, rect.width, rect.height};
  if (!ScreenGeometry::isFree(moved, others)) return std::nullopt;
  // Written as "not within" so that a zoom of zero (no number) refuses too.
  bool inside = (edgeMargin - viewport.offsetX) / zoom <= static_cast<double>(moved.x) &&
                (canvasWidth - edgeMargin - viewport.offsetX) / zoom >= static_cast<double>(moved.maxX()) &&
                (edgeMargin - viewport.offsetY) / zoom <= static_cast<double>(moved.y) &&
                (canvasHeight - edgeMargin - viewport.offsetY) / zoom >= static_cast<double>(moved.maxY());
  if (!inside) return std::nullopt;
  return moved;
}

}  // namespace mirava::ArrangementLayout
