#include <gtest/gtest.h>

#include <string>

#include "platform/BoundedJson.h"

namespace mirava {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(BoundedJson, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"1", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"(["[[[[", "\"[["])", 1},
      {R"({"k\\":"{"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNestingDepth(c.text), c.depth) << c.text;
}

TEST(BoundedJson, RefusesTextNestedPastTheLimitWithoutRecursing) {
  EXPECT_TRUE(parseBoundedJson(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parseBoundedJson(nested(kMaxJsonDepth + 1)));
  // A million levels would overflow any recursive reader; refused at once.
  EXPECT_FALSE(parseBoundedJson("{\"a\":" + nested(1'000'000) + "}"));
  EXPECT_FALSE(parseBoundedJson("not json"));
  EXPECT_EQ(parseBoundedJson(R"({"a":[1,2]})")->at("a").size(), 2u);
}

TEST(BoundedJson, BuiltValuesAreMeasuredIteratively) {
  nlohmann::json value = nlohmann::json::array();
  nlohmann::json* inner = &value;
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) {
    inner->push_back(nlohmann::json::array());
    inner = &inner->back();
  }
  EXPECT_TRUE(jsonDepthWithin(value));
  inner->push_back(nlohmann::json::object());
  EXPECT_FALSE(jsonDepthWithin(value));
  EXPECT_TRUE(jsonDepthWithin(nlohmann::json(3)));
}

}  // namespace
}  // namespace mirava
