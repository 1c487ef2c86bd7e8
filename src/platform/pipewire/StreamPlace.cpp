/*
 * Decides whether a producer's damage rectangles can be used, and in which coordinates they were
 * given. damageInPicture() runs movedInside() once with the identity place and, when a usable
 * place is known, once more with that place. The two results are then weighed against each other,
 * and a missing result makes the caller compare pictures instead.
 */
#include "platform/pipewire/StreamPlace.h"

#include <cmath>

namespace mirava::pipewire {

namespace {

// The rectangles moved by `place` and scaled, rounded outwards; empty when
// one of them does not lie wholly inside the picture.
std::optional<std::vector<PixelRect>> movedInside(const std::vector<PixelRect>& damage, int width, int height,
                                                  const StreamPlace& place) {
  std::vector<PixelRect> moved;
  moved.reserve(damage.size());
  for (const PixelRect& r : damage) {
    // At scale 1.5 a rectangle with x 1 and width 1 spans 1.5 to 3, so it becomes 1 to 3: rounding
    // outwards keeps partly touched pixels.
    const double left = std::floor((static_cast<double>(r.x) - place.x) * place.scale);
    const double top = std::floor((static_cast<double>(r.y) - place.y) * place.scale);
    const double right = std::ceil((static_cast<double>(r.x) + r.width - place.x) * place.scale);
    const double bottom = std::ceil((static_cast<double>(r.y) + r.height - place.y) * place.scale);
    // The negated form also refuses a NaN, and it comes before the casts, so only values within
    // the picture's int size are converted.
    if (!(left >= 0 && top >= 0 && right <= width && bottom <= height && right > left && bottom > top))
      return std::nullopt;
    moved.push_back(PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                              static_cast<int>(bottom - top)});
  }
  return moved;
}

}  // namespace

std::optional<std::vector<PixelRect>> damageInPicture(const std::vector<PixelRect>& damage, int width, int height,
                                                      const std::optional<StreamPlace>& place) {
  if (damage.empty() || width < 1 || height < 1) return std::nullopt;
  auto local = movedInside(damage, width, height, StreamPlace{});
  std::optional<std::vector<PixelRect>> global;
  // An identity place would only repeat the first reading, so it is skipped.
  const bool moves = place && place->scale > 0 && std::isfinite(place->scale) && !(*place == StreamPlace{});
  if (moves) global = movedInside(damage, width, height, *place);
  std::optional<std::vector<PixelRect>> chosen;
  if (local && global) {
    // With a place at x 100 and scale 1, a rectangle at x 300 may fit both as 300 and as 200:
    // nothing tells which is meant.
    if (*local != *global) return std::nullopt;
    chosen = std::move(local);
  } else {
    chosen = local ? std::move(local) : std::move(global);
  }
  if (!chosen) return std::nullopt;
  for (const PixelRect& r : *chosen)
    if (r == PixelRect{0, 0, width, height}) return std::nullopt;
  return chosen;
}

}  // namespace mirava::pipewire
