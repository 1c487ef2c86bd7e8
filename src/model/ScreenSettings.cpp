/*
 * Converts settings to JSON objects and back, with enumerations as their raw texts and the origin
 * as a nested object. Reading is all or nothing: each value is checked before use, and one failure
 * discards the whole result instead of mixing stored values with defaults.
 */
#include "model/ScreenSettings.h"

#include <string>

#include "model/JsonRead.h"

namespace mirava {

nlohmann::json ScreenOrigin::toJson() const { return nlohmann::json{{"x", x}, {"y", y}}; }

std::optional<ScreenOrigin> ScreenOrigin::fromJson(const nlohmann::json& object) {
  const auto* x = json::member(object, "x");
  const auto* y = json::member(object, "y");
  // Only presence and type are tested, so zero and negative coordinates read normally.
  if (!x || !y) return std::nullopt;
  auto xValue = json::readInt(*x);
  auto yValue = json::readInt(*y);
  if (!xValue || !yValue) return std::nullopt;
  return ScreenOrigin{*xValue, *yValue};
}

nlohmann::json ScreenSettings::toJson() const {
  // The JSON library would store a bare enumeration as its number, which would change meaning if
  // the cases were reordered.
  nlohmann::json object{{"mode", std::string(toString(mode))}, {"quality", std::string(toString(quality))}};
  if (origin) object["origin"] = origin->toJson();
  if (orientation) object["orientation"] = std::string(toString(*orientation));
  return object;
}

std::optional<ScreenSettings> ScreenSettings::fromJson(const nlohmann::json& object) {
  const auto* mode = json::member(object, "mode");
  const auto* quality = json::member(object, "quality");
  if (!mode || !quality) return std::nullopt;
  ScreenSettings settings;
  auto modeValue = json::readEnum<ScreenMode>(*mode);
  auto qualityValue = json::readEnum<ScreenQuality>(*quality);
  if (!modeValue || !qualityValue) return std::nullopt;
  settings.mode = *modeValue;
  settings.quality = *qualityValue;
  if (const auto* origin = json::member(object, "origin")) {
    settings.origin = ScreenOrigin::fromJson(*origin);
    // Empty here means the member was there but unreadable; going on would make it look like an
    // origin that was never saved.
    if (!settings.origin) return std::nullopt;
  }
  if (const auto* orientation = json::member(object, "orientation")) {
    settings.orientation = json::readEnum<ScreenOrientation>(*orientation);
    if (!settings.orientation) return std::nullopt;
  }
  return settings;
}

}  // namespace mirava
