// Virtual displays driven by the dummy Xorg's spare outputs: the pointer can
// enter them, releasing them leaves RandR as it was, a display without a
// spare output is still made as a monitor alone, and leftovers of an earlier
// run are cleared.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "screens/ExtendedDesktop.h"
#include "screens/VirtualDisplay.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The dummy driver has DUMMY0 (the main display) and 15 spare outputs.
constexpr int kSpareOutputs = 15;

class VirtualOutputX11Test : public test::XServerFixture {
 protected:
  // The randrState() line of the monitor whose name contains `name`, or "".
  std::string monitor(const std::string& name) {
    for (const std::string& line : test::randrState(display())) {
      if (line.rfind("monitor ", 0) == 0 && line.find(name) != std::string::npos) return line;
    }
    return {};
  }

  // Warps the pointer to the middle of the display and says where it ended.
  std::pair<int, int> pointAtMiddle(std::uint32_t displayID, std::pair<int, int>* middle = nullptr) {
    // X coordinates: the main display's place in the framebuffer is the offset.
    ScreenRect main = ExtendedDesktop::rect(ExtendedDesktop::mainDisplayID());
    ScreenRect r = ExtendedDesktop::rect(displayID);
    std::pair<int, int> xMain = mainInX();
    std::pair<int, int> target{static_cast<int>(r.x - main.x + xMain.first + r.width / 2),
                               static_cast<int>(r.y - main.y + xMain.second + r.height / 2)};
    if (middle) *middle = target;
    painter().warpPointer(target.first, target.second);
    return painter().pointer();
  }

  std::pair<int, int> mainInX() {
    for (const std::string& line : test::randrState(display())) {
      if (line.rfind("monitor DUMMY0 ", 0) != 0) continue;
      auto plus = line.find('+');
      auto second = line.find('+', plus + 1);
      return {std::stoi(line.substr(plus + 1)), std::stoi(line.substr(second + 1))};
    }
    return {0, 0};
  }

  void expectPointerEnters(std::uint32_t displayID) {
    std::pair<int, int> middle;
    EXPECT_EQ(pointAtMiddle(displayID, &middle), middle) << "display " << displayID;
  }
};

VDHandle created(const DisplayResult<VDHandle>& result) {
  if (auto* failure = std::get_if<DisplayFailure>(&result)) {
    ADD_FAILURE() << failure->message;
    return {};
  }
  return std::get<VDHandle>(result);
}

TEST_F(VirtualOutputX11Test, ThePointerEntersDisplaysWhereverTheyAre) {
  std::vector<std::string> before = test::randrState(display());
  {
    VDHandle right = created(ExtendedDesktop::createSized("right", 1, 1024, 768, {1440, 66}));
    ASSERT_NE(right.displayID, 0u);
    // Named as ever, now over an output whose CRTC shows a 60 Hz mode of its size.
    EXPECT_THAT(monitor("Mirava · right #1"), ContainsRegex("1024x768\\+1440\\+66 DUMMY[0-9]+$"));
    EXPECT_THAT(test::randrState(display()),
                testing::Contains(ContainsRegex("mirava-1024x768-[0-9]+@[0-9a-f:-]+ 1024x768@60.00 \\+1440\\+66 DUMMY")));
    EXPECT_THAT(test::listMonitors(display()), testing::Contains(HasSubstr("1024/197x768/147+1440+66")));
    expectPointerEnters(right.displayID);

    // Left of the main display: every CRTC shifts, and the pointer still enters.
    VDHandle left = created(ExtendedDesktop::createSized("left", 2, 800, 600, {-800, 0}));
    ASSERT_NE(left.displayID, 0u);
    EXPECT_THAT(monitor("left #2"), ContainsRegex("800x600\\+0\\+0 DUMMY"));
    EXPECT_THAT(monitor("DUMMY0"), HasSubstr("+800+0"));
    expectPointerEnters(left.displayID);
    expectPointerEnters(right.displayID);

    // A move takes the CRTC along.
    ASSERT_TRUE(ExtendedDesktop::move(right.displayID, {208, -768}));
    EXPECT_EQ(ExtendedDesktop::rect(right.displayID), (ScreenRect{208, -768, 1024, 768}));
    EXPECT_THAT(monitor("right #1"), ContainsRegex("1024x768\\+1008\\+0 DUMMY"));
    EXPECT_THAT(test::randrState(display()), testing::Contains(ContainsRegex("1024x768@60.00 \\+1008\\+0 DUMMY")));
    expectPointerEnters(right.displayID);
    expectPointerEnters(left.displayID);
    painter().warpPointer(5, 5);
  }
  // No mode, CRTC, monitor or framebuffer growth is left.
  EXPECT_EQ(test::randrState(display()), before);
}

TEST_F(VirtualOutputX11Test, OutputsServeAgainAfterRelease) {
  // The dummy driver reports an output connected once it has shown a mode;
  // it is still a spare one, so the outputs never run out. Driven again, it
  // is one the desktop has seen connected already.
  std::vector<std::string> before = test::randrState(display());
  for (int i = 0; i < kSpareOutputs + 5; ++i) {
    VDHandle handle = created(ExtendedDesktop::createSized("again", static_cast<std::uint32_t>(i), 640, 480, {1440, 0}));
    ASSERT_NE(handle.displayID, 0u);
    ASSERT_THAT(monitor("again #" + std::to_string(i)), ContainsRegex("DUMMY[0-9]+$")) << "round " << i;
    EXPECT_THAT(monitor("again #" + std::to_string(i)), ContainsRegex(" " + handle.output + "$")) << "round " << i;
    EXPECT_EQ(handle.outputSeenBefore, i > 0) << "round " << i;
  }
  EXPECT_EQ(test::randrState(display()), before);
}

TEST_F(VirtualOutputX11Test, WithoutASpareOutputTheDisplayIsAMonitorAlone) {
  std::vector<std::string> before = test::randrState(display());
  {
    std::vector<VDHandle> held;
    for (int i = 0; i < kSpareOutputs; ++i) {
      held.push_back(VDCreateVirtualDisplaySized("full", static_cast<std::uint32_t>(i), false, 320, 240));
      ASSERT_EQ(held.back().statusCode, 0);
      ASSERT_THAT(monitor("full #" + std::to_string(i) + " "), ContainsRegex("DUMMY[0-9]+$"));
    }
    int framebuffer = 1440 + 320 * kSpareOutputs;
    VDHandle alone = created(ExtendedDesktop::createSized("alone", 1, 800, 600, {framebuffer, 0}));
    ASSERT_NE(alone.displayID, 0u);
    // A monitor of its own with no output: it is there, but Xorg keeps the
    // pointer inside the CRTCs, so the pointer stops at the edge before it.
    std::string line = monitor("alone #1");
    EXPECT_THAT(line, HasSubstr("800x600+" + std::to_string(framebuffer) + "+0"));
    EXPECT_THAT(line, Not(HasSubstr("DUMMY")));
    EXPECT_EQ(ExtendedDesktop::rect(alone.displayID), (ScreenRect{framebuffer, 0, 800, 600}));
    std::pair<int, int> middle;
    std::pair<int, int> at = pointAtMiddle(alone.displayID, &middle);
    EXPECT_NE(at, middle);
    EXPECT_LT(at.first, framebuffer);
    // It can still be moved.
    ASSERT_TRUE(ExtendedDesktop::move(alone.displayID, {-800, 0}));
    EXPECT_THAT(monitor("alone #1"), HasSubstr("800x600+0+0"));

    // An output set free serves the next display.
    held.erase(held.begin() + 3);
    VDHandle next = VDCreateVirtualDisplaySized("next", 1, false, 640, 480);
    ASSERT_EQ(next.statusCode, 0);
    EXPECT_THAT(monitor("next #1"), ContainsRegex("DUMMY[0-9]+$"));
    expectPointerEnters(next.displayID);
    painter().warpPointer(5, 5);
  }
  EXPECT_EQ(test::randrState(display()), before);
}

TEST_F(VirtualOutputX11Test, LeftoversOfAnEarlierRunAreCleared) {
  std::vector<std::string> before = test::randrState(display());
  // What a run that ended without cleaning up leaves: a lit CRTC with its mode
  // under a monitor of ours, and a mode that never got shown.
  const std::string timing = " 25.175 640 656 752 800 480 490 492 525 -hsync -vsync";
  ASSERT_TRUE(test::xrandr(display(), "--newmode mirava-640x480-1.1" + timing));
  ASSERT_TRUE(test::xrandr(display(), "--addmode DUMMY5 mirava-640x480-1.1"));
  ASSERT_TRUE(test::xrandr(display(), "--output DUMMY5 --mode mirava-640x480-1.1 --pos 1440x0"));
  ASSERT_TRUE(test::xrandr(display(), "--setmonitor 'Mirava · old #1' 640/122x480/92+1440+0 DUMMY5"));
  ASSERT_TRUE(test::xrandr(display(), "--newmode mirava-orphan" + timing));
  ASSERT_TRUE(test::xrandr(display(), "--newmode someone-else" + timing));
  ASSERT_THAT(monitor("old #1"), HasSubstr("DUMMY5"));

  VDHandle live = VDCreateVirtualDisplaySized("live", 2, true, 800, 600);
  ASSERT_EQ(live.statusCode, 0);
  VDRemoveStaleDisplays();
  std::vector<std::string> state = test::randrState(display());
  EXPECT_EQ(monitor("old #1"), "");
  EXPECT_THAT(monitor("live #2"), ContainsRegex("DUMMY[0-9]+$"));
  for (const std::string& line : state) {
    EXPECT_THAT(line, Not(HasSubstr("mirava-640x480-1.1")));
    EXPECT_THAT(line, Not(HasSubstr("mirava-orphan")));
    EXPECT_THAT(line, Not(HasSubstr("DUMMY5")));
  }
  EXPECT_THAT(state, testing::Contains(HasSubstr("someone-else")));
  // The live display stays where it was, and the pointer still enters it.
  expectPointerEnters(live.displayID);
  painter().warpPointer(5, 5);
  live = VDHandle();
  ASSERT_TRUE(test::xrandr(display(), "--rmmode someone-else"));
  EXPECT_EQ(test::randrState(display()), before);
}

}  // namespace
}  // namespace mirava
