// How sway's outputs are laid out: the main one is the first shown output
// that is not an iPad's, wherever sway lists the iPad's; a new output is made
// right of every shown one (never over one), and not at all where that lies
// beyond sway's coordinates; a parked output waits inside the extent of the
// others, off them where a corner is free.

#include "screens/systems/SwayLayout.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirava {
namespace {

using wlroots::SwayOutput;

SwayOutput output(const std::string& name, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  SwayOutput o;
  o.name = name;
  o.active = true;
  o.x = x, o.y = y, o.width = width, o.height = height;
  o.pixelWidth = width, o.pixelHeight = height;
  return o;
}

}  // namespace

void PrintTo(const OutputPlace& place, std::ostream* out) { *out << place.connector << " at " << place.x << "," << place.y; }

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(SwayLayout, TheMainOutputIsTheFirstShownOneThatIsNotAnIPads) {
  struct Case {
    const char* what;
    std::vector<SwayOutput> outputs;
    std::set<std::string> ours, parked;
    std::string main;
  };
  const Case cases[] = {
      {"the iPad's listed first", {output("HEADLESS-2", 1440, 0, 1366, 1024), output("HEADLESS-1", 0, 0, 1440, 900)},
       {"HEADLESS-2"}, {}, "HEADLESS-1"},
      {"sway's order otherwise", {output("DP-1", 0, 0, 1920, 1080), output("eDP-1", 1920, 0, 1440, 900)}, {}, {},
       "DP-1"},
      {"a parked one shows nothing", {output("HEADLESS-3", 10, 10, 1, 1), output("HEADLESS-1", 0, 0, 1440, 900)},
       {"HEADLESS-3"}, {"HEADLESS-3"}, "HEADLESS-1"},
      {"only iPads' outputs show", {output("HEADLESS-2", 0, 0, 1366, 1024)}, {"HEADLESS-2"}, {}, "HEADLESS-2"},
  };
  for (const auto& c : cases) {
    const CompositorState state = swayState(c.outputs, c.ours, c.parked);
    std::string main;
    for (const auto& o : state.outputs)
      if (o.primary) main = o.connector;
    EXPECT_EQ(main, c.main) << c.what;
    for (const auto& o : state.outputs) EXPECT_EQ(o.area.has_value(), !c.parked.count(o.connector)) << c.what;
  }
}

TEST(SwayLayout, ANewOutputIsMadeRightOfEveryShownOneOrNotAtAll) {
  struct Case {
    const char* what;
    std::vector<SwayOutput> outputs;
    std::optional<OutputPlace> place;
  };
  const Case cases[] = {
      {"beside the main one", {output("HEADLESS-1", 0, 0, 1440, 900)}, OutputPlace{"", 1440, 0}},
      {"beside an iPad's right of it",
       {output("HEADLESS-1", 0, 0, 1440, 900), output("HEADLESS-2", 1440, 100, 1366, 1024)},
       OutputPlace{"", 2806, 0}},
      {"level with the highest", {output("HEADLESS-1", 0, 768, 1440, 900), output("HEADLESS-2", 0, 0, 1024, 768)},
       OutputPlace{"", 1440, 0}},
      {"a parked one does not count", {output("HEADLESS-1", 0, 0, 1440, 900), output("HEADLESS-3", 9000, 0, 1, 1)},
       OutputPlace{"", 1440, 0}},
      {"no output", {}, OutputPlace{"", 0, 0}},
      {"an edge beyond 32 bits", {output("HEADLESS-1", kMax, 0, kMax, 900)}, std::nullopt},
      {"no room for the new width", {output("HEADLESS-1", kMax - 2000, 0, 1440, 900)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(swayNewOutputPlace(c.outputs, {"HEADLESS-3"}, 1366, 1024), c.place) << c.what;
}

TEST(SwayLayout, AParkedOutputWaitsInsideTheOthersExtentOffThemWhereACornerIsFree) {
  struct Case {
    const char* what;
    std::vector<SwayOutput> outputs;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {"one output: its last pixel", {output("HEADLESS-1", 0, 0, 1440, 900)}, 1439, 899},
      // A taller one right of the main one leaves the main one's bottom-left corner of the extent free.
      {"a free corner", {output("HEADLESS-1", 0, 0, 1440, 900), output("DP-1", 1440, 0, 1920, 1080)}, 0, 1079},
      {"the top-left corner free", {output("HEADLESS-1", 0, 180, 1440, 900), output("DP-1", 1440, 0, 1920, 1080)},
       0, 0},
      {"no output", {}, 0, 0},
      // Outputs reaching past sway's 32-bit coordinates: a corner out there is
      // no place, and the edge it would end on is another output's.
      {"an extent past 32 bits to the right",
       {output("HEADLESS-1", 0, 0, 1440, 900), output("DP-1", kMax - 100, 0, 1000, 900),
        output("DP-2", kMax - 10, 1000, 11, 80)},
       0, 1079},
      {"an extent past 32 bits downwards",
       {output("HEADLESS-1", 0, 0, 1440, 900), output("DP-1", 1440, kMax - 100, 500, 1000),
        output("DP-2", 2000, kMax - 10, 340, 11)},
       0, kMax},
  };
  for (const auto& c : cases) {
    auto outputs = c.outputs;
    outputs.push_back(output("HEADLESS-3", 100000, 100000, 1, 1));
    const OutputPlace place = swayParkPlace(outputs, {"HEADLESS-3"}, "HEADLESS-3");
    EXPECT_EQ(place, (OutputPlace{"HEADLESS-3", c.x, c.y})) << c.what;
  }
}

}  // namespace
}  // namespace mirava
