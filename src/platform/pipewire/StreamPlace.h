#pragma once
// Where a stream's picture sits in its compositor's desktop, and the damage a
// producer gives moved into the picture's own pixels. A compositor may give
// damage in its desktop's coordinates instead of the picture's (mutter 48 on
// a virtual monitor's stream); which one it did is told from where the
// rectangles fall, and damage that fits neither reading, or both differently,
// is not used. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/PixelFrame.h"

namespace mirava::pipewire {

struct StreamPlace {
  // The picture's top-left in the desktop's coordinates.
  std::int64_t x = 0;
  std::int64_t y = 0;
  // Picture pixels per desktop unit (2 for a monitor at scale 2 in a logical layout).
  double scale = 1;
  bool operator==(const StreamPlace&) const = default;
};

// `damage` (as the producer gave it) in the pixels of a picture of width x
// height placed at `place` (none: not known). Empty when it cannot be
// trusted, so that the picture is compared instead: no damage, a rectangle
// that covers the whole picture (as a monitor's stream reports every
// picture), rectangles that do not all fit the picture either as given or
// moved by the place, or that fit it both ways at different pixels.
std::optional<std::vector<PixelRect>> damageInPicture(const std::vector<PixelRect>& damage, int width, int height,
                                                      const std::optional<StreamPlace>& place);

}  // namespace mirava::pipewire
