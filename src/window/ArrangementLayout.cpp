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

// The plane turned so that a step along one axis goes down (+y): a sideways
// step swaps the axes, a step up or left mirrors them. Overlap, contact and
// corners read the same either way, so one set of rules serves all four keys.
struct Frame {
  bool swap = false;
  bool mirror = false;

  ScreenRect to(ScreenRect r) const {
    if (swap) r = {r.y, r.x, r.height, r.width};
    if (mirror) r.y = -r.maxY();
    return r;
  }
  ScreenRect from(ScreenRect r) const {
    if (mirror) r.y = -r.maxY();
    if (swap) r = {r.y, r.x, r.height, r.width};
    return r;
  }
};

bool sharesColumns(const ScreenRect& a, const ScreenRect& b) { return a.x < b.maxX() && b.x < a.maxX(); }
bool sharesRows(const ScreenRect& a, const ScreenRect& b) { return a.y < b.maxY() && b.y < a.maxY(); }

bool touchesAny(const ScreenRect& r, const std::vector<ScreenRect>& others) {
  return std::any_of(others.begin(), others.end(), [&](const ScreenRect& o) { return r.touches(o); });
}

// Meets another display at a corner and shares no edge with any: a place the
// system would not treat as beside anything.
bool cornerOnly(const ScreenRect& r, const std::vector<ScreenRect>& others) {
  if (touchesAny(r, others)) return false;
  return std::any_of(others.begin(), others.end(), [&](const ScreenRect& o) {
    return (r.x == o.maxX() || r.maxX() == o.x) && (r.y == o.maxY() || r.maxY() == o.y);
  });
}

// Where one step down may take the display, in the order to try. A step that
// meets a display below stops where the two touch; one from there crosses the
// displays below to the first free place past them. A step that runs off the
// end of a side the display slides along carries on round that display's
// corner onto its bottom side, by what is left of the step; a loose step that
// would end at a corner goes on by one point, so edges touch.
std::vector<ScreenRect> stepsDown(const ScreenRect& d, std::int64_t step, const std::vector<ScreenRect>& others) {
  std::int64_t travel = step;
  for (const auto& o : others) {
    if (o.overlaps(d) || !sharesColumns(o, d) || o.y < d.maxY()) continue;
    travel = std::min(travel, o.y - d.maxY());
  }
  if (travel == 0) {
    ScreenRect across = d;
    for (std::size_t pass = 0; pass <= others.size(); ++pass) {
      auto blocker = std::find_if(others.begin(), others.end(), [&](const ScreenRect& o) {
        return across.overlaps(o) || (across == d && o.y == d.maxY() && sharesColumns(o, d));
      });
      if (blocker == others.end()) break;
      across.y = blocker->maxY();
    }
    return {across};
  }
  const ScreenRect moved{d.x, d.y + travel, d.width, d.height};
  if (touchesAny(moved, others)) return {moved};
  std::vector<ScreenRect> places;
  for (const auto& o : others) {
    const bool beside = sharesRows(o, d) && (d.x == o.maxX() || d.maxX() == o.x);
    if (!beside) continue;
    // From the corner on, what is left of the step runs along o's bottom side.
    const std::int64_t most = std::max<std::int64_t>(1, o.width + d.width - 1);  // still sharing an edge
    const std::int64_t left = std::clamp<std::int64_t>(step - (o.maxY() - d.y), 1, most);
    for (std::int64_t along : {left, std::int64_t{1}}) {
      places.push_back({d.x == o.maxX() ? o.maxX() - along : o.x - d.width + along, o.maxY(), d.width, d.height});
    }
    if (o.maxY() - 1 > d.y) places.push_back({d.x, o.maxY() - 1, d.width, d.height});  // the end of the side
  }
  if (!places.empty()) return places;
  if (cornerOnly(moved, others)) return {{moved.x, moved.y + 1, d.width, d.height}};
  return {moved};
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
  // Written as "not within" so that a zoom of zero (no number) refuses too.
  auto rests = [&](const ScreenRect& r) {
    return (edgeMargin - viewport.offsetX) / zoom <= static_cast<double>(r.x) &&
           (canvasWidth - edgeMargin - viewport.offsetX) / zoom >= static_cast<double>(r.maxX()) &&
           (edgeMargin - viewport.offsetY) / zoom <= static_cast<double>(r.y) &&
           (canvasHeight - edgeMargin - viewport.offsetY) / zoom >= static_cast<double>(r.maxY()) &&
           ScreenGeometry::isFree(r, others) && !cornerOnly(r, others);
  };
  if ((dx == 0) == (dy == 0)) {
    const ScreenRect moved{rect.x + dx * step, rect.y + dy * step, rect.width, rect.height};
    return rests(moved) ? std::optional(moved) : std::nullopt;
  }
  const Frame frame{dx != 0, dx < 0 || dy < 0};
  std::vector<ScreenRect> turned;
  for (const auto& o : others) turned.push_back(frame.to(o));
  for (const ScreenRect& place : stepsDown(frame.to(rect), step, turned)) {
    const ScreenRect back = frame.from(place);
    if (back != rect && rests(back)) return back;
  }
  return std::nullopt;
}

}  // namespace mirava::ArrangementLayout
