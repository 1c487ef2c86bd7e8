#pragma once
// The XSETTINGS a settings manager publishes on its selection owner's
// _XSETTINGS_SETTINGS property: its binary form, read from another client
// (outside input). Plain C++.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirava {

struct XSettings {
  struct Color {
    std::uint16_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Color&) const = default;
  };
  using Value = std::variant<std::int32_t, std::string, Color>;

  std::uint32_t serial = 0;
  std::map<std::string, Value> values;
  bool operator==(const XSettings&) const = default;

  // Nothing when the bytes are not a whole, well-formed settings block.
  static std::optional<XSettings> parse(std::string_view bytes);
  // The form a manager writes (least significant byte first); for tests and
  // for checking the parser against itself.
  std::string encode() const;

  // The text setting `name`, when there is one.
  std::optional<std::string> text(const std::string& name) const;
};

}  // namespace mirava
