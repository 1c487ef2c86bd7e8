// The screen backend on the dummy Xorg: extended screens as real monitors
// whose drawn pictures reach the frame sink, mirrors of the main display, the
// trace lines, quality changes, moves, bounds, frame totals, key-frame
// requests, failed starts and a display that goes away by itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/x11/MonitorLayout.h"
#include "screens/ScreenGeometry.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/ExtendedDesktop.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "screens/VirtualDisplay.h"
#include "support/peer/H264Decoder.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"
#include "support/screens/ScreenX11Fixture.h"

// Last, and without the macros that clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef None
#undef Bool
#undef Status

namespace mirava {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002";

using test::centreColour;

class SystemScreenBackendX11Test : public test::ScreenX11Fixture {
 protected:
  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    backend_ = SystemScreenBackend::make(sink_);
    backend_->onStreamFailure = [this](const std::string& key, const std::string& message) {
      failures_.push_back(key + ": " + message);
    };
  }
  void TearDown() override {
    backend_.reset();
    ScreenX11Fixture::TearDown();
  }

  DisplayResult<ScreenRect> startExtended(const std::string& key, int width, int height, ScreenOrigin origin,
                                          ScreenQuality quality = ScreenQuality::sd) {
    std::optional<DisplayResult<ScreenRect>> result;
    backend_->startExtended(key, "Mirava · iPad", ScreenManager::serial(key), width, height, origin, quality,
                            [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? *result : DisplayResult<ScreenRect>(DisplayFailure{});
  }

  std::optional<DisplayFailure> startMirror(const std::string& key, ScreenQuality quality,
                                            ScreenOrientation orientation) {
    bool finished = false;
    std::optional<DisplayFailure> failure;
    backend_->startMirror(key, quality, orientation, [&](std::optional<DisplayFailure> f) {
      failure = std::move(f);
      finished = true;
    });
    EXPECT_TRUE(pump([&] { return finished; }));
    return failure;
  }

  void stop(const std::string& key) {
    bool finished = false;
    backend_->stop(key, [&] { finished = true; });
    EXPECT_TRUE(finished);
  }

  std::optional<test::DecodedPicture> lastPicture(const std::string& key) {
    return test::lastPicture(sink_->frames(key));
  }

  std::shared_ptr<test::StreamStandIn> sink_ = std::make_shared<test::StreamStandIn>();
  std::shared_ptr<SystemScreenBackend> backend_;
  std::vector<std::string> failures_;
};

TEST_F(SystemScreenBackendX11Test, ExtendedScreenIsAMonitorWhosePicturesReachTheServer) {
  auto result = startExtended(kA, 1366, 1024, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{1440, 0, 1366, 1024}));
  ASSERT_EQ(backend_->displayIDs().size(), 1u);
  const std::uint32_t id = *backend_->displayIDs().begin();
  EXPECT_EQ(traces(), (std::vector<std::string>{"Mirava screen AAAAAAAA: display=" + std::to_string(id) +
                                                " 1366x1024 stream=1024x768"}));
  bool listed = false;
  for (const auto& line : test::listMonitors(display())) {
    if (line.find("Mirava · iPad #") != std::string::npos && line.find("1366/") != std::string::npos) listed = true;
  }
  EXPECT_TRUE(listed);
  // The display's own rectangle is not among those it must avoid.
  EXPECT_EQ(backend_->displayRects(kA), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
  EXPECT_EQ(backend_->displayRects(std::nullopt).size(), 2u);
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1366, 1024}));

  const unsigned long window = painter().fill(1440, 0, 1366, 1024, 0x00FF00);
  ASSERT_TRUE(pump([&] {
    auto picture = lastPicture(kA);
    if (!picture) return false;
    auto bgr = centreColour(*picture);
    return picture->width == 1024 && bgr[1] > 200 && bgr[0] < 50 && bgr[2] < 50;
  }));
  ASSERT_TRUE(pump([&] { return backend_->encodedSize(kA).has_value(); }));
  EXPECT_EQ(backend_->encodedSize(kA), (H264Encoder::Size{1024, 768}));

  // hd: a new session at the display's own pixels (within hd's long edge, so
  // nothing is enlarged); the display stays.
  bool changed = false;
  backend_->setQuality(kA, ScreenQuality::hd, [&] { changed = true; });
  EXPECT_TRUE(changed);
  painter().recolor(window, 0x0000FF);  // the next grab comes at the new size
  ASSERT_TRUE(pump([&] { return backend_->encodedSize(kA) == H264Encoder::Size{1366, 1024}; }));
  EXPECT_EQ(backend_->displayIDs(), std::set<std::uint32_t>{id});
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SystemScreenBackendX11Test, RestartStopAndFramesTotal) {
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 960, 720, {1440, 0})));
  ASSERT_TRUE(pump([&] { return backend_->totalFrames() > 0; }));

  // A second start replaces the first display; the old pictures still count.
  const std::int64_t before = backend_->totalFrames();
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 960, 720, {1440, 0})));
  ASSERT_EQ(backend_->displayIDs().size(), 1u);
  EXPECT_GE(backend_->totalFrames(), before);
  int mirava = 0;
  for (const auto& line : test::listMonitors(display())) mirava += line.find("Mirava") != std::string::npos;
  EXPECT_EQ(mirava, 1);

  ASSERT_TRUE(pump([&] { return backend_->totalFrames() > before; }));
  const std::int64_t running = backend_->totalFrames();
  stop(kA);
  EXPECT_GE(backend_->totalFrames(), running);
  EXPECT_TRUE(backend_->displayIDs().empty());
  EXPECT_EQ(backend_->bounds(kA), std::nullopt);
  for (const auto& line : test::listMonitors(display())) EXPECT_EQ(line.find("Mirava"), std::string::npos) << line;
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
  stop(kA);  // nothing left: harmless
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SystemScreenBackendX11Test, MirrorCropsTheMainDisplayForAnUprightIPad) {
  painter().fill(0, 0, 1440, 900, 0xFF0000);
  ASSERT_EQ(startMirror(kB, ScreenQuality::sd, ScreenOrientation::portrait), std::nullopt);
  // The centred 562.5 x 900 of 1440 x 900: backing 562 x 900, stream unscaled.
  EXPECT_EQ(traces(), (std::vector<std::string>{"Mirava screen BBBBBBBB: mirroring main display stream=562x900"}));
  EXPECT_TRUE(backend_->displayIDs().empty());
  EXPECT_EQ(backend_->displayRects(kB), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
  EXPECT_EQ(backend_->bounds(kB), std::nullopt);
  std::optional<std::optional<ScreenRect>> moved;
  backend_->move(kB, {1440, 0}, [&](std::optional<ScreenRect> r) { moved = r; });
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, std::nullopt);
  ASSERT_TRUE(pump([&] {
    auto picture = lastPicture(kB);
    return picture && picture->width == 562 && picture->height == 900 && centreColour(*picture)[2] > 200;
  }));
}

TEST_F(SystemScreenBackendX11Test, MoveGivesTheNewRectangleAndAFailedStartLeavesNothing) {
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 960, 720, {1440, 0})));
  std::optional<std::optional<ScreenRect>> moved;
  backend_->move(kA, {0, 900}, [&](std::optional<ScreenRect> r) { moved = r; });
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (ScreenRect{0, 900, 960, 720}));
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{0, 900, 960, 720}));

  // Too large for a virtual display: the old screen is gone, no new one exists.
  auto failed = startExtended(kA, 5000, 5000, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<DisplayFailure>(failed));
  EXPECT_FALSE(std::get<DisplayFailure>(failed).message.empty());
  EXPECT_TRUE(backend_->displayIDs().empty());
  EXPECT_EQ(backend_->bounds(kA), std::nullopt);
  moved.reset();
  backend_->move(kA, {1440, 0}, [&](std::optional<ScreenRect> r) { moved = r; });
  EXPECT_EQ(*moved, std::nullopt);
  stop(kA);
}

// The name of the output that shows the monitor `name`; empty without one.
std::string outputOf(const std::string& display, const std::string& name) {
  std::string found;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return found;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; monitors && resources && i < count; ++i) {
    char* text = XGetAtomName(d, monitors[i].name);
    if (text && name == text && monitors[i].noutput == 1) {
      if (XRROutputInfo* info = XRRGetOutputInfo(d, resources, monitors[i].outputs[0])) {
        found.assign(info->name, info->nameLen);
        XRRFreeOutputInfo(info);
      }
    }
    if (text) XFree(text);
  }
  if (resources) XRRFreeScreenResources(resources);
  if (monitors) XRRFreeMonitors(monitors);
  XCloseDisplay(d);
  return found;
}

// A desktop tool puts the iPad's output left of the main display and the main
// display lower (as GNOME's display settings do): the display change is seen,
// the display's place is where its output now is, and what is drawn there is
// what the iPad gets.
TEST_F(SystemScreenBackendX11Test, ADesktopToolsMoveOfTheOutputsIsFollowed) {
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 1366, 1024, {1440, 0})));
  const std::string output = outputOf(display(), virtualDisplayMonitorName("iPad", ScreenManager::serial(kA)));
  ASSERT_FALSE(output.empty()) << "the display is shown by an output";
  DisplayChangeMonitor changes(*main_);
  int changed = 0;
  changes.onChange = [&] { ++changed; };
  ASSERT_TRUE(changes.start());

  ASSERT_TRUE(test::xrandr(display(), "--output " + output + " --pos 0x0 --output DUMMY0 --pos 1366x62"));
  ASSERT_TRUE(pump([&] { return changed > 0; })) << "a move of CRTCs alone is a display change";
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{-1366, -62, 1366, 1024}));
  EXPECT_EQ(ScreenGeometry::dockSide(*backend_->bounds(kA), ExtendedDesktop::rect(ExtendedDesktop::mainDisplayID())),
            "left");
  painter().fill(0, 0, 1366, 1024, 0x00FF00);
  EXPECT_TRUE(pump([&] {
    auto picture = lastPicture(kA);
    if (!picture) return false;
    auto bgr = centreColour(*picture);
    return bgr[1] > 200 && bgr[0] < 50 && bgr[2] < 50;
  })) << "the iPad gets its own area, not a crop of the main display";

  // The main display alone moves back to the top left: the iPad's place is
  // right of it now.
  changed = 0;
  ASSERT_TRUE(test::xrandr(display(), "--output DUMMY0 --pos 0x0 --output " + output + " --pos 1440x0"));
  ASSERT_TRUE(pump([&] { return changed > 0; }));
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1366, 1024}));
  changes.stop();
  EXPECT_TRUE(failures_.empty());
}

// A desktop that gives the display's output a mode of its own after the
// display settled (mutter does so at its own pace, and again as other outputs
// come): the display's own mode is shown again, and its stream goes on.
TEST_F(SystemScreenBackendX11Test, AModeADesktopSetsLaterOnTheDisplayIsReplacedAndTheStreamGoesOn) {
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 1366, 1024, {1440, 0})));
  const std::string name = virtualDisplayMonitorName("iPad", ScreenManager::serial(kA));
  const std::string output = outputOf(display(), name);
  ASSERT_FALSE(output.empty()) << "the display is shown by an output";
  DisplayChangeMonitor changes(*main_);
  changes.onChange = [] {};
  ASSERT_TRUE(changes.start());
  auto ownModeShown = [&] {
    auto connection = x11::Connection::open();
    if (!connection) return false;
    for (const x11::Monitor& monitor : x11::MonitorLayout::monitors(*connection)) {
      if (monitor.name == name)
        return monitor.rect == x11::Rect{1440, 0, 1366, 1024} &&
               x11::MonitorLayout::showsOwnMode(*connection, monitor.id, kVirtualModeNamePrefix);
    }
    return false;
  };
  ASSERT_TRUE(ownModeShown());

  // The main display's mode, as mutter chooses for a new output: the
  // framebuffer becomes 2880 × 900, short of the display's 1024 rows.
  ASSERT_TRUE(test::xrandr(display(), "--output " + output + " --mode 1440x900 --pos 1440x0"));
  EXPECT_TRUE(pump([&] { return ownModeShown(); })) << "the display's own mode is shown again";
  painter().fill(1440, 0, 1366, 1024, 0xFF0000);
  EXPECT_TRUE(pump([&] {
    auto picture = lastPicture(kA);
    if (!picture) return false;
    auto bgr = centreColour(*picture);
    return bgr[2] > 200 && bgr[0] < 50 && bgr[1] < 50;
  })) << "the display streams on";
  changes.stop();
  EXPECT_TRUE(failures_.empty()) << failures_.front();
  EXPECT_THAT(traces(), Contains(HasSubstr("its own mode is shown again")));
}

TEST_F(SystemScreenBackendX11Test, KeyFrameRequestsReachEveryScreenOrOne) {
  backend_->requestKeyframes(std::nullopt);  // no screens: nothing happens
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 960, 720, {1440, 0})));
  ASSERT_EQ(startMirror(kB, ScreenQuality::sd, ScreenOrientation::landscape), std::nullopt);
  ASSERT_TRUE(pump([&] { return !sink_->frames(kA).empty() && !sink_->frames(kB).empty(); }));
  std::this_thread::sleep_for(300ms);  // both displays are static now
  const std::size_t a = sink_->frames(kA).size();
  const std::size_t b = sink_->frames(kB).size();
  backend_->requestKeyframes(std::nullopt);
  ASSERT_TRUE(pump([&] { return sink_->frames(kA).size() > a && sink_->frames(kB).size() > b; }));
  EXPECT_TRUE(sink_->frames(kA).back().keyframe);
  EXPECT_TRUE(sink_->frames(kB).back().keyframe);

  std::this_thread::sleep_for(300ms);
  const std::size_t a2 = sink_->frames(kA).size();
  const std::size_t b2 = sink_->frames(kB).size();
  backend_->requestKeyframes(kA);
  ASSERT_TRUE(pump([&] { return sink_->frames(kA).size() > a2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink_->frames(kB).size(), b2);
  backend_->encodeLatestIfPending("no such key");
}

TEST_F(SystemScreenBackendX11Test, DisplayThatGoesAwayIsReportedOnceAndAStoppedOneNever) {
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 960, 720, {1440, 0})));
  ASSERT_TRUE(pump([&] { return !sink_->frames(kA).empty(); }));
  painter().deleteMonitor(virtualDisplayMonitorName("iPad", ScreenManager::serial(kA)));
  painter().sync();
  ASSERT_TRUE(pump([&] { return !failures_.empty(); }));
  pump([] { return false; }, 300ms);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_TRUE(failures_[0].starts_with(kA + ": "));

  failures_.clear();
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kB, 960, 720, {1440, 0})));
  ASSERT_TRUE(pump([&] { return !sink_->frames(kB).empty(); }));
  stop(kB);
  pump([] { return false; }, 300ms);
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace mirava
