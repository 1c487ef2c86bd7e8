#pragma once
// JSON text from outside the program (peers, services, stored files) parsed
// with a cap on nesting. Copying, comparing and dumping a value recurse once
// per level, so a deeply nested text would otherwise exhaust a thread's stack
// long after the parse succeeded. Callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirava {

// Deeper than any form this program reads or writes, far below a stack's reach.
constexpr std::size_t kMaxJsonDepth = 64;

// Deepest nesting of arrays and objects in `text`, counted outside strings;
// stops counting as soon as `limit` is passed and returns limit + 1 then.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The value of `text`, or nothing when it is not JSON or nests deeper than
// `maxDepth`. Never throws.
std::optional<nlohmann::json> parseBoundedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
// The same for a payload of bytes (a wire message).
inline std::optional<nlohmann::json> parseBoundedJson(std::span<const std::uint8_t> bytes,
                                                      std::size_t maxDepth = kMaxJsonDepth) {
  return parseBoundedJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxDepth);
}

// Whether an already built value nests no deeper than `maxDepth`; walks
// iteratively, so it is safe on any value.
bool jsonDepthWithin(const nlohmann::json& value, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace mirava
