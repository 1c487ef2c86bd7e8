/*
 * Decides how two display rectangles lie to each other and turns rectangles into text or JSON and
 * back, refusing JSON that does not hold a usable rectangle.
 */
#include "screens/ScreenRect.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace mirava {

bool ScreenRect::overlaps(const ScreenRect& b) const {
  return b.x < maxX() && x < b.maxX() && b.y < maxY() && y < b.maxY();
}

bool ScreenRect::touches(const ScreenRect& b) const {
  bool rowsMeet = b.y < maxY() && y < b.maxY();
  bool columnsMeet = b.x < maxX() && x < b.maxX();
  // Both halves are needed: a square of 100 at (0, 0) and one at (100, 100) have maxX() == b.x,
  // but their rows do not meet (100 < 100 is false), so the shared corner does not count.
  return (rowsMeet && (x == b.maxX() || maxX() == b.x)) || (columnsMeet && (y == b.maxY() || maxY() == b.y));
}

std::ostream& operator<<(std::ostream& out, const ScreenRect& r) {
  return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

std::ostream& operator<<(std::ostream& out, const FloatRect& r) {
  return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

std::string toJson(const ScreenRect& r) {
  return "{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) + ",\"width\":" +
         std::to_string(r.width) + ",\"height\":" + std::to_string(r.height) + "}";
}

std::optional<ScreenRect> screenRectFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  std::int64_t members[4];
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = value.find(names[i]);
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    // Checked before the signed read below, which would wrap: 18446744073709551615 would become -1
    // and pass the range check as an x.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    members[i] = it->get<std::int64_t>();
    // Far beyond any display arrangement, and the edges must not overflow.
    if (members[i] < INT32_MIN || members[i] > INT32_MAX || (i >= 2 && members[i] < 0)) return std::nullopt;
  }
  return ScreenRect{members[0], members[1], members[2], members[3]};
}

}  // namespace mirava
