/*
 * Both parse() and direct callers go through make(), which alone checks the bounds before calling
 * the private constructor.
 */
#include "model/ZoomViewport.h"

namespace mirava {

std::optional<ZoomViewport> ZoomViewport::make(std::uint16_t left, std::uint16_t top, std::uint16_t right,
                                               std::uint16_t bottom) {
  // left and top need no check against units, being below right and bottom; equal edges, an empty
  // area, are refused.
  if (right > units || left >= right || bottom > units || top >= bottom) return std::nullopt;
  return ZoomViewport(left, top, right, bottom);
}

std::optional<ZoomViewport> ZoomViewport::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() != 8) return std::nullopt;
  const std::uint8_t* bytes = payload.data();
  return make(readU16BE(bytes), readU16BE(bytes + 2), readU16BE(bytes + 4), readU16BE(bytes + 6));
}

Bytes ZoomViewport::encoded() const {
  Bytes out;
  out.reserve(8);
  // This order must match the offsets read in parse().
  for (std::uint16_t value : {left_, top_, right_, bottom_}) appendU16BE(out, value);
  return out;
}

}  // namespace mirava
