#pragma once
// Raw texts of the enumerations that are stored or sent. An enumeration opts in
// by specialising RawNames with its (case, text) table; toString(value) and
// fromString<Enum>(text) then convert both ways, matching texts exactly.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace mirava {

template <class Enum>
struct RawNames;  // static constexpr std::array<std::pair<Enum, std::string_view>, N> table

template <class Enum>
concept HasRawNames = requires { RawNames<Enum>::table; };

template <HasRawNames Enum>
constexpr std::string_view toString(Enum value) {
  for (const auto& [item, text] : RawNames<Enum>::table) {
    if (item == value) return text;
  }
  return {};
}

template <HasRawNames Enum>
constexpr std::optional<Enum> fromString(std::string_view text) {
  for (const auto& [item, name] : RawNames<Enum>::table) {
    if (name == text) return item;
  }
  return std::nullopt;
}

}  // namespace mirava
