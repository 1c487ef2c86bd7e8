#pragma once
// Rectangles of the global display space: whole points, the main display's
// top-left corner at (0, 0), y growing downwards. Plain values, any thread.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirava {

struct ScreenRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  std::int64_t maxX() const { return x + width; }
  std::int64_t maxY() const { return y + height; }
  // The interiors intersect; a shared edge or corner is not an overlap.
  bool overlaps(const ScreenRect& other) const;
  // An edge is shared over a stretch of positive length; a corner is not.
  bool touches(const ScreenRect& other) const;

  bool operator==(const ScreenRect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ScreenRect& rect);

// {"x":…,"y":…,"width":…,"height":…}, members in that order.
std::string toJson(const ScreenRect& rect);
// Empty unless the value is an object with the four whole-number members, each
// within 32 bits and the sizes not negative.
std::optional<ScreenRect> screenRectFromJson(const nlohmann::json& value);

// A rectangle of fractional points (mirror crops, capture source rectangles).
struct FloatRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // No area: the whole display where a source rectangle is expected.
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool operator==(const FloatRect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FloatRect& rect);

}  // namespace mirava
