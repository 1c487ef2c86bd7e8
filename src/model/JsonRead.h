#pragma once
// Typed reads of JSON values for the stored and wire forms. Each gives nothing
// when the value has another type or does not fit, and never throws; a number
// counts as an integer only when it is whole and within the target's range.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/RawValue.h"

namespace mirava::json {

// Member `key` of an object, or nullptr when `object` is no object, lacks the
// member, or the member is JSON null (optional members treat null as missing).
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

inline std::optional<std::string> readString(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

inline std::optional<bool> readBool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

inline std::optional<double> readDouble(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

template <class Int = int>
std::optional<Int> readInt(const nlohmann::json& value) {
  static_assert(std::numeric_limits<Int>::is_signed);
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<Int>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < static_cast<std::int64_t>(Limits::min()) || number > static_cast<std::int64_t>(Limits::max()))
      return std::nullopt;
    return static_cast<Int>(number);
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Range checked on the double, so the conversion below is always defined.
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    if (number < static_cast<double>(Limits::min()) || number >= -static_cast<double>(Limits::min()))
      return std::nullopt;
    return static_cast<Int>(number);
  }
  return std::nullopt;
}

template <HasRawNames Enum>
std::optional<Enum> readEnum(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return fromString<Enum>(value.get_ref<const std::string&>());
}

}  // namespace mirava::json
