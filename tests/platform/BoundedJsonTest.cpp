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

// Only the kept members are built; an array or a kept string past its limit,
// or text that is not JSON, refuses the whole.
TEST(BoundedJson, AShapedValueHoldsOnlyWhatItsShapeKeeps) {
  const JsonShape shape{[](std::size_t depth, std::string_view key) { return depth == 0 || key == "b"; }, 3, 4};
  EXPECT_EQ(parseShapedJson(R"({"a":{"b":1,"c":[1,2,3,4,5],"e":"long text"},"d":[1,2]})", shape),
            nlohmann::json::parse(R"({"a":{"b":1},"d":[1,2]})"))
      << "what no member keeps is not measured";
  EXPECT_EQ(parseShapedJson(R"([{"x":[1,2,3]},7])", shape), nlohmann::json::parse(R"([{"x":[1,2,3]},7])"));
  EXPECT_EQ(parseShapedJson("12", shape), nlohmann::json(12));
  for (const char* bad : {R"([1,2,3,4])", R"({"a":[1,2,3,4]})", R"({"a":"12345"})", R"({"a":1)", "[1] 2", "",
                          R"({"a":1e999})"})
    EXPECT_FALSE(parseShapedJson(bad, shape)) << bad;
  EXPECT_FALSE(parseShapedJson(nested(kMaxJsonDepth + 1), shape));
}

// Every kept value counts, the outermost too, however deep the arrays that
// hold it nest; what is read past counts for nothing.
TEST(BoundedJson, AShapedValueKeepsNoMoreValuesThanItsShapeAllows) {
  const JsonShape shape{[](std::size_t depth, std::string_view key) { return depth == 0 && key != "skipped"; }, 3, 4,
                        13};
  const char* nine = "[[1,2,3],[1,2,3],[1,2,3]]";
  EXPECT_EQ(parseShapedJson(nine, shape), nlohmann::json::parse(nine));
  EXPECT_TRUE(parseShapedJson(R"({"a":[[1,2,3],[1,2],[1,2]],"skipped":[[[1],[2]],[[3]]]})", shape));
  for (const char* bad : {R"({"a":[[1,2,3],[1,2,3],[1,2,3]]})", "[[[1,2,3],[1,2,3]],[[1,2]]]"})
    EXPECT_FALSE(parseShapedJson(bad, shape)) << bad;
}

}  // namespace
}  // namespace mirava
