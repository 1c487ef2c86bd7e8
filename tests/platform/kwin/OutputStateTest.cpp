// What KWin's output devices tell, read into places and sizes: values no
// output can have give no area, and the main output follows KWin's order.
#include <gtest/gtest.h>

#include <climits>

#include "platform/kwin/OutputState.h"

namespace mirava::kwin {
namespace {

Output output(std::string name, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
              double scale = 1, std::int32_t transform = 0) {
  // enabled keeps its default here, and the cases that expect an area rely on that default meaning
  // on.
  Output o;
  o.name = std::move(name);
  o.x = x;
  o.y = y;
  o.pixelWidth = width;
  o.pixelHeight = height;
  o.scale = scale;
  o.transform = transform;
  return o;
}

TEST(OutputState, AnAreaIsThePixelsOverTheScaleTurnedWithTheTransform) {
  struct Case {
    Output output;
    std::optional<OutputArea> area;
  };
  Output disabled = output("off", 0, 0, 1440, 900);
  disabled.enabled = false;
  // The scale divides the size but not the place: b is 2732 x 2048 at scale 2, so 1366 x 1024,
  // still at -1366, 20. Transforms 1 and 7 swap width and height, while 6 leaves them. In n a
  // valid mode still fails, since 1440 / 0.01 is 144000 wide.
  const Case cases[] = {
      {output("a", 0, 0, 1440, 900), OutputArea{0, 0, 1440, 900}},
      {output("b", -1366, 20, 2732, 2048, 2), OutputArea{-1366, 20, 1366, 1024}},
      {output("c", 0, 0, 2880, 1800, 1.5), OutputArea{0, 0, 1920, 1200}},
      {output("d", 0, 0, 1440, 900, 1, 1), OutputArea{0, 0, 900, 1440}},
      {output("e", 0, 0, 1440, 900, 1, 7), OutputArea{0, 0, 900, 1440}},
      {output("f", 0, 0, 1440, 900, 1, 6), OutputArea{0, 0, 1440, 900}},
      // No mode yet, a scale of 0 or below, NaN, sizes and places beyond any screen.
      {output("g", 0, 0, 0, 0), std::nullopt},
      {output("h", 0, 0, -1440, 900), std::nullopt},
      {output("i", 0, 0, 1440, 900, 0), std::nullopt},
      {output("j", 0, 0, 1440, 900, -1), std::nullopt},
      {output("k", 0, 0, 1440, 900, std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {output("l", 0, 0, INT_MAX, 900), std::nullopt},
      {output("m", INT_MIN, 0, 1440, 900), std::nullopt},
      {output("n", 0, 0, 1440, 900, 0.01), std::nullopt},
      {disabled, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(areaOf(c.output), c.area) << c.output.name;
}

TEST(OutputState, TheMainOutputIsTheFirstUsableOneOfKWinsOrder) {
  OutputState state;
  // Broken has no size and so no area, which makes it unusable as the main output although it is
  // listed.
  state.outputs = {output("Virtual-0", 0, 0, 1440, 900), output("Virtual-1", 1440, 0, 1024, 768),
                   output("Broken", 0, 0, 0, 0)};
  EXPECT_EQ(state.primary()->name, "Virtual-0") << "no order yet: the first usable output";
  state.order = {"Virtual-1", "Virtual-0"};
  EXPECT_EQ(state.primary()->name, "Virtual-1");
  // Gone names no output and Broken has no area, so both are passed over and the third name wins.
  state.order = {"Gone", "Broken", "Virtual-0"};
  EXPECT_EQ(state.primary()->name, "Virtual-0");
  // find goes by name alone and returns an unusable output too; primary is what filters.
  EXPECT_EQ(state.find("Broken")->pixelWidth, 0);
  EXPECT_EQ(state.find("Gone"), nullptr);
  // With no outputs there is no main one, so callers must be ready for null.
  EXPECT_EQ(OutputState{}.primary(), nullptr);
}

}  // namespace
}  // namespace mirava::kwin
