/*
 * Parses JSON under limits that are checked before or while the value is built. Both parsers first
 * run jsonNestingDepth over the raw text, so a text nested too deeply is refused before any value
 * exists. parseBoundedJson then builds the whole value, while parseShapedJson feeds parser events
 * to a ShapedBuilder, which drops unwanted members and stops the parse by returning false.
 * jsonDepthWithin applies the same depth rule to a value that is already built.
 */
#include "platform/BoundedJson.h"

#include <utility>
#include <vector>

namespace mirava {

// Counts brackets without matching their kinds; malformed text is left for the parser to refuse.
// The text [{"a":"]"}] gives 2, because the bracket inside the string is passed over.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The flag lasts for one character, so an escaped quote stays inside the string, while a
      // quote after an escaped backslash ends it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth around.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> parseBoundedJson(std::string_view text, std::size_t maxDepth) {
  if (jsonNestingDepth(text, maxDepth) > maxDepth) return std::nullopt;
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

namespace {

// Builds the kept part of a value from the reader's events.
class ShapedBuilder {
 public:
  // Keeps a reference, so the shape must outlive the builder.
  explicit ShapedBuilder(const JsonShape& shape) : shape_(shape) {}

  using json = nlohmann::json;
  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) {
    // A dropped string is not measured against maxString; put also clears skipNext_ for it.
    if (skipping_ || skipNext_) return put(json());
    if (value.size() > shape_.maxString) return false;
    return put(json(std::move(value)));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object(), true); }
  bool start_array(std::size_t) { return open(json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (skipping_) return true;
    // The current object is already counted in objects_, hence the minus one. In {"a":[{"b":1}]},
    // "a" is asked about at depth 0 and "b" at depth 1. Without a keeps function, each member is
    // dropped.
    if (!shape_.keeps || !shape_.keeps(objects_ - 1, name)) {
      skipNext_ = true;
      return true;
    }
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<json> take() { return done_ ? std::optional<json>(std::move(root_)) : std::nullopt; }

 private:
  // A scalar in place; one being read past is dropped.
  bool put(json value) {
    if (skipping_) return true;
    if (skipNext_) {
      skipNext_ = false;
      return true;
    }
    return store(std::move(value)) != nullptr;
  }

  bool open(json value, bool object) {
    if (skipping_ || skipNext_) {
      skipNext_ = false;
      // From here skipping_ counts open levels: dropping {"x":[1]} takes it through 1, 2, 1 and 0,
      // after which building resumes.
      ++skipping_;
      return true;
    }
    json* made = store(std::move(value));
    if (!made) return false;
    stack_.push_back(made);
    if (object) ++objects_;
    return true;
  }

  bool close() {
    if (skipping_) {
      --skipping_;
      return true;
    }
    if (stack_.empty()) return false;
    if (stack_.back()->is_object()) --objects_;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  // Puts a value where the reader is: the root, the next element or the member named last.
  json* store(json value) {
    // Counts every attempt to keep a value, including one that replaces an earlier member of the
    // same name.
    if (++kept_ > shape_.maxValues) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(value);
      // A scalar root gets no closing event, so it is complete at once.
      if (!root_.is_structured()) done_ = true;
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      if (parent.size() >= shape_.maxElements) return nullptr;
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  const JsonShape& shape_;
  json root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because values
  // are added only to the innermost one: an array can move its elements while growing, but none of
  // those is open then.
  std::vector<json*> stack_;
  std::size_t objects_ = 0;
  std::string key_;
  std::size_t kept_ = 0;
  // Levels of a value being read past, and whether the next value is one.
  std::size_t skipping_ = 0;
  bool skipNext_ = false;
  bool done_ = false;
};

}  // namespace

std::optional<nlohmann::json> parseShapedJson(std::string_view text, const JsonShape& shape, std::size_t maxDepth) {
  // Dropped members count towards the depth too, since this looks at the raw text.
  if (jsonNestingDepth(text, maxDepth) > maxDepth) return std::nullopt;
  ShapedBuilder builder(shape);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return builder.take();
}

bool jsonDepthWithin(const nlohmann::json& value, std::size_t maxDepth) {
  // An explicit list replaces recursion, so depth costs heap and not stack.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // Counts as jsonNestingDepth does: with maxDepth 1, [1] passes and [[1]] does not.
    if (depth + 1 > maxDepth) return false;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace mirava
