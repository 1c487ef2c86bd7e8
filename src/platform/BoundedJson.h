#pragma once
// JSON text from outside the program (peers, services, stored files) parsed
// with a cap on nesting. Copying, comparing and dumping a value recurse once
// per level, so a deeply nested text would otherwise exhaust a thread's stack
// long after the parse succeeded. Callable from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a reader takes of a large text: the members it reads, how long its
// arrays and strings may be, and how many values it keeps in all.
struct JsonShape {
  // Whether the member `key` of an object nested in `depth` other objects
  // (0: the outermost) is kept; a member not kept is read past, never built.
  // An array does not count as a level: what it holds is kept whole.
  std::function<bool(std::size_t depth, std::string_view key)> keeps;
  // An array of more elements, or a kept string longer, refuses the text.
  std::size_t maxElements = 256;
  std::size_t maxString = 4096;
  // More kept values (each scalar, array and object, the outermost too)
  // refuse the text: arrays nested in arrays would otherwise multiply
  // maxElements level by level.
  std::size_t maxValues = 4096;
};

// The value of `text` with only what `shape` keeps, built as it is read, so
// that the memory it takes follows what is kept (at most the shape's
// maxValues values, with their strings) and not the text's length. Nothing
// when it is not JSON, nests deeper than `maxDepth` or breaks a limit of the
// shape. Never throws.
std::optional<nlohmann::json> parseShapedJson(std::string_view text, const JsonShape& shape,
                                              std::size_t maxDepth = kMaxJsonDepth);

// Whether an already built value nests no deeper than `maxDepth`; walks
// iteratively, so it is safe on any value.
bool jsonDepthWithin(const nlohmann::json& value, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace mirava
