#pragma once
// JSON arrays of stored records, read and written element by element through
// the records' own fromJson()/toJson(). Pure functions; never throw.

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirava::json {

// Nothing when `array` is no array or any element fails to read.
template <class Value>
std::optional<std::vector<Value>> readList(const nlohmann::json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<Value> list;
  list.reserve(array.size());
  for (const auto& item : array) {
    auto value = Value::fromJson(item);
    if (!value) return std::nullopt;
    list.push_back(std::move(*value));
  }
  return list;
}

template <class Json = nlohmann::json, class Value>
Json writeList(const std::vector<Value>& list) {
  auto array = Json::array();
  for (const auto& value : list) array.push_back(value.toJson());
  return array;
}

}  // namespace mirava::json
