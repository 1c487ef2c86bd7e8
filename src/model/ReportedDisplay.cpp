/*
 * Values enter by two ways. A device's report goes through parse(), which drops fractions and
 * hands the sides to make() for the range checks and the turn to landscape. A stored record goes
 * through fromJson(), which checks presence and type but neither ranges nor the order of the
 * sides. Point sizes are worked out from pixels and scale at each call.
 */
#include "model/ReportedDisplay.h"

#include <algorithm>
#include <cmath>

#include "model/JsonRead.h"

namespace mirava {

namespace {

// NaN fails both comparisons and is refused; both limits are themselves accepted.
bool withinLimits(double side) {
  return side >= ReportedDisplay::limits.lower && side <= ReportedDisplay::limits.upper;
}

// A reported side as a whole number of pixels, checked on the double before it
// is converted so that a huge or non-finite value cannot overflow.
std::optional<int> reportedSide(const nlohmann::json& value) {
  auto number = json::readDouble(value);
  if (!number) return std::nullopt;
  // Truncation comes before the range check, so 8192.9 passes as 8192 while 319.9 becomes 319 and
  // is refused.
  double whole = std::trunc(*number);
  if (!withinLimits(whole)) return std::nullopt;
  return static_cast<int>(whole);
}

int points(int pixels, double scale) {
  // For example, 2047 pixels at scale 2 are 1023.5 points, rounded to 1024; at scale 0 the result
  // stays 2047.
  double divisor = std::isfinite(scale) && scale >= 1 ? scale : 1;
  return static_cast<int>(std::lround(pixels / divisor));
}

}  // namespace

std::optional<ReportedDisplay> ReportedDisplay::make(int pixelWidth, int pixelHeight, double scale) {
  if (!withinLimits(pixelWidth) || !withinLimits(pixelHeight)) return std::nullopt;
  // NaN would slip past both comparisons, which are false for it, hence the separate finiteness
  // test.
  if (!std::isfinite(scale) || scale < 1 || scale > 4) return std::nullopt;
  // A portrait report of 1668 by 2388 is held as width 2388, height 1668.
  return ReportedDisplay{std::max(pixelWidth, pixelHeight), std::min(pixelWidth, pixelHeight), scale};
}

std::optional<ReportedDisplay> ReportedDisplay::parse(const nlohmann::json& deviceInfo) {
  const auto* display = json::member(deviceInfo, "display");
  if (!display || !display->is_object()) return std::nullopt;
  const auto* width = json::member(*display, "width");
  const auto* height = json::member(*display, "height");
  const auto* scale = json::member(*display, "scale");
  if (!width || !height || !scale) return std::nullopt;
  auto w = reportedSide(*width);
  auto h = reportedSide(*height);
  auto s = json::readDouble(*scale);
  if (!w || !h || !s) return std::nullopt;
  return make(*w, *h, *s);
}

int ReportedDisplay::pointWidth() const { return points(width, scale); }
int ReportedDisplay::pointHeight() const { return points(height, scale); }

nlohmann::json ReportedDisplay::toJson() const {
  return nlohmann::json{{"width", width}, {"height", height}, {"scale", scale}};
}

std::optional<ReportedDisplay> ReportedDisplay::fromJson(const nlohmann::json& object) {
  const auto* width = json::member(object, "width");
  const auto* height = json::member(object, "height");
  const auto* scale = json::member(object, "scale");
  if (!width || !height || !scale) return std::nullopt;
  auto w = json::readInt(*width);
  auto h = json::readInt(*height);
  auto s = json::readDouble(*scale);
  if (!w || !h || !s) return std::nullopt;
  return ReportedDisplay{*w, *h, *s};
}

}  // namespace mirava
