#pragma once
// The display an iPad reports about itself, always held in landscape form
// (width >= height). Built from a report only through make() or parse(), which
// refuse sides outside `limits` and scales outside 1...4. A plain value.

#include <optional>

#include <nlohmann/json.hpp>

namespace mirava {

struct ReportedDisplay {
  struct Limits {
    int lower;
    int upper;
  };
  // Accepted pixel sides, inclusive.
  static constexpr Limits limits{320, 8192};

  int width = 0;     // pixels along the longer side
  int height = 0;    // pixels along the shorter side
  double scale = 1;  // pixels per point

  // Both sides in `limits`, scale finite and in 1...4; the larger side becomes the width.
  static std::optional<ReportedDisplay> make(int pixelWidth, int pixelHeight, double scale);
  // The member "display" of a `device` message's JSON object: numbers "width",
  // "height" (fractions dropped) and "scale".
  static std::optional<ReportedDisplay> parse(const nlohmann::json& deviceInfo);

  // Points, halves rounded away from zero. A scale below 1 (only from storage
  // altered outside the program) counts as 1, so no size is divided by zero.
  int pointWidth() const;
  int pointHeight() const;

  // Stored form {"height","scale","width"}; read as stored, types checked.
  nlohmann::json toJson() const;
  static std::optional<ReportedDisplay> fromJson(const nlohmann::json& object);

  bool operator==(const ReportedDisplay&) const = default;
};

}  // namespace mirava
