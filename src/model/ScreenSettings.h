#pragma once
// One device's display settings and the small values they are made of. Plain
// values, stored by their raw texts inside the device registry's records.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/RawValue.h"

namespace mirava {

enum class ScreenMode { extend, mirror };
enum class ScreenQuality { sd, hd };
enum class ScreenOrientation { landscape, portrait };

template <>
struct RawNames<ScreenMode> {
  static constexpr std::array<std::pair<ScreenMode, std::string_view>, 2> table{{
      {ScreenMode::extend, "extend"},
      {ScreenMode::mirror, "mirror"},
  }};
};

template <>
struct RawNames<ScreenQuality> {
  static constexpr std::array<std::pair<ScreenQuality, std::string_view>, 2> table{{
      {ScreenQuality::sd, "sd"},
      {ScreenQuality::hd, "hd"},
  }};
};

template <>
struct RawNames<ScreenOrientation> {
  static constexpr std::array<std::pair<ScreenOrientation, std::string_view>, 2> table{{
      {ScreenOrientation::landscape, "landscape"},
      {ScreenOrientation::portrait, "portrait"},
  }};
};

// Pixels along the long edge of the streamed picture.
constexpr int longEdge(ScreenQuality quality) { return quality == ScreenQuality::hd ? 1536 : 1024; }

// Saved top-left corner of a virtual display, in global display coordinates.
struct ScreenOrigin {
  int x = 0;
  int y = 0;

  // {"x","y"}, both required integers.
  nlohmann::json toJson() const;
  static std::optional<ScreenOrigin> fromJson(const nlohmann::json& object);

  bool operator==(const ScreenOrigin&) const = default;
};

struct ScreenSettings {
  ScreenMode mode = ScreenMode::extend;
  ScreenQuality quality = ScreenQuality::sd;
  std::optional<ScreenOrigin> origin;
  std::optional<ScreenOrientation> orientation;

  // "mode" and "quality" always; "origin" and "orientation" only when present.
  nlohmann::json toJson() const;
  // "mode" and "quality" required; "origin" and "orientation" may be missing or
  // null, but a present value that cannot be read fails the whole settings.
  static std::optional<ScreenSettings> fromJson(const nlohmann::json& object);

  bool operator==(const ScreenSettings&) const = default;
};

}  // namespace mirava
