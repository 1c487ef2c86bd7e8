#pragma once
// The part of its display an iPad shows enlarged, in 1/10000ths of the
// display's width and height, read from a `zoomViewport` payload. Only
// rectangles with left < right <= 10000 and top < bottom <= 10000 exist.

#include <cstdint>
#include <optional>
#include <span>

#include "model/Bytes.h"

namespace mirava {

class ZoomViewport {
 public:
  static constexpr std::uint16_t units = 10000;

  // Exactly 8 bytes: left, top, right, bottom, each 16-bit big-endian, within
  // the invariant; anything else (an empty payload included) gives nothing.
  static std::optional<ZoomViewport> parse(std::span<const std::uint8_t> payload);
  static std::optional<ZoomViewport> make(std::uint16_t left, std::uint16_t top, std::uint16_t right,
                                          std::uint16_t bottom);

  std::uint16_t left() const { return left_; }
  std::uint16_t top() const { return top_; }
  std::uint16_t right() const { return right_; }
  std::uint16_t bottom() const { return bottom_; }

  // The same 8 bytes.
  Bytes encoded() const;

  bool operator==(const ZoomViewport&) const = default;

 private:
  ZoomViewport(std::uint16_t left, std::uint16_t top, std::uint16_t right, std::uint16_t bottom)
      : left_(left), top_(top), right_(right), bottom_(bottom) {}
  std::uint16_t left_;
  std::uint16_t top_;
  std::uint16_t right_;
  std::uint16_t bottom_;
};

}  // namespace mirava
