// The screen backend on GNOME's mutter without any X server: an extending
// iPad's display is a monitor of the iPad's size in its place, the user's
// monitors keep theirs, what a client paints fullscreen there reaches the
// frame sink as decodable pictures, a mirror shows the main monitor, a move
// sent as GNOME's Displays settings send it is followed, and a released
// display leaves no monitor behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <regex>
#include <string>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "support/ChildProcess.h"
#include "support/TraceLines.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"
#include "support/wayland/DisplaySystemFixture.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";

// Where mutter's state puts the logical monitor of `connector`: "x,y", or
// empty when it lists none.
std::string placeOf(const std::string& state, const std::string& connector) {
  // Each logical monitor prints as (x, y, scale, [uint32] t, primary, [('Meta-N', ...)], ...).
  std::regex logical(R"(\((-?\d+), (-?\d+), [\d.]+, (?:uint32 )?\d+, (?:true|false), \[\(')" + connector + "'");
  std::smatch match;
  if (!std::regex_search(state, match, logical)) return {};
  return match[1].str() + "," + match[2].str();
}

class MutterBackendWaylandTest : public test::DisplaySystemFixture<test::MutterSession> {
 protected:
  void SetUp() override { start({"1440x900"}); }

  void start(std::vector<std::string> monitors) {
    open({std::move(monitors)}, makeMutterDisplaySystem);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump([&] { return system_->captureAccess(); })) << "mutter's services did not answer";
    // Offered only once mutter's monitors are known, so that a display made
    // at once is told apart from them.
    ASSERT_NE(system_->mainDisplayID(), 0u);
    backend_ = SystemScreenBackend::make(sink_);
    backend_->onStreamFailure = [this](const std::string& key, const std::string& message) {
      failures_.push_back(key + ": " + message);
    };
  }

  DisplayResult<ScreenRect> startExtended(const std::string& key, int width, int height, ScreenOrigin origin) {
    std::optional<DisplayResult<ScreenRect>> result;
    backend_->startExtended(key, "Mirava · iPad", ScreenManager::serial(key), width, height, origin,
                            ScreenQuality::hd, [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? *result : DisplayResult<ScreenRect>(DisplayFailure{});
  }

  std::optional<test::DecodedPicture> lastPicture(const std::string& key) {
    return test::lastPicture(sink_->frames(key));
  }

  // Waits until the key's newest decoded picture satisfies `check`.
  bool awaitPicture(const std::string& key, const std::function<bool(const test::DecodedPicture&)>& check) {
    return pump([&] {
      auto picture = lastPicture(key);
      return picture && check(*picture);
    });
  }

  // Paints `command` once and waits until the key's newest picture
  // satisfies `check`. The screen then stays still: a picture that mutter or
  // PipeWire holds back never comes, and the test fails.
  bool paintUntilShown(test::WaylandPainter& painter, const std::string& command,
                       const std::function<bool(const test::DecodedPicture&)>& check) {
    return painter.paint(command) && awaitPicture(kA, check);
  }

  std::vector<std::string> failures_;
};

TEST_F(MutterBackendWaylandTest, AnExtendingIPadGetsAMonitorOfItsSizeWhosePaintedPicturesArrive) {
  auto result = startExtended(kA, 1366, 1024, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{1440, 0, 1366, 1024}));
  const std::string state = session_->currentState();
  EXPECT_NE(state.find("1366x1024"), std::string::npos) << state;
  EXPECT_EQ(placeOf(state, "Meta-0"), "0,0") << state;
  EXPECT_EQ(placeOf(state, "Meta-1"), "1440,0") << state;
  EXPECT_EQ(backend_->displayRects(kA), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1366, 1024}));

  std::string why;
  auto painter = test::WaylandPainter::start(*session_, "Meta-1", &why);
  ASSERT_TRUE(painter) << why;
  EXPECT_EQ(painter->width(), 1366);
  EXPECT_EQ(painter->height(), 1024);
  EXPECT_TRUE(paintUntilShown(*painter, "split ff0000 0000ff", [](const test::DecodedPicture& p) {
    auto q = test::quadrantColours(p);
    return test::closeTo(q[0], test::bgrOf(0xFF0000)) && test::closeTo(q[1], test::bgrOf(0x0000FF)) &&
           test::closeTo(q[2], test::bgrOf(0xFF0000)) && test::closeTo(q[3], test::bgrOf(0x0000FF));
  }));
  // Many small changes, each only a part of the picture, still add up to the screen.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(painter->paint("rect " + std::to_string(40 + 50 * i) + " 400 40 40 00ff00"));
  EXPECT_TRUE(paintUntilShown(*painter, "rect 0 0 683 512 ffffff", [](const test::DecodedPicture& p) {
    auto q = test::quadrantColours(p);
    return test::closeTo(q[0], test::bgrOf(0xFFFFFF)) && test::closeTo(q[1], test::bgrOf(0x0000FF)) &&
           test::closeTo(q[3], test::bgrOf(0x0000FF));
  }));
}

// Rows of the picture whose left and right quarters are not `left` and
// `right`; every row is looked at.
int wrongRows(const test::DecodedPicture& picture, std::uint32_t left, std::uint32_t right) {
  const PixelFrame bgra = picture.toBGRA();
  const int w = bgra.width();
  auto meanOf = [&](int y, int from, int to) {
    std::array<double, 3> sum{0, 0, 0};
    for (int x = from; x < to; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += bgra.row(y)[4 * x + c];
    for (auto& v : sum) v /= std::max(1, to - from);
    return sum;
  };
  int wrong = 0;
  for (int y = 0; y < bgra.height(); ++y) {
    if (!test::closeTo(meanOf(y, w / 8, 3 * w / 8), test::bgrOf(left)) ||
        !test::closeTo(meanOf(y, 5 * w / 8, 7 * w / 8), test::bgrOf(right)))
      ++wrong;
  }
  return wrong;
}

// Where the display's place in the desktop is smaller than its own size,
// damage given in the desktop's coordinates falls partly inside the picture:
// a repaint must still reach every row.
TEST_F(MutterBackendWaylandTest, ARepaintReachesEveryRowWhereverTheDisplaySits) {
  struct Place {
    const char* name;
    std::vector<std::string> monitors;
    ScreenOrigin origin;
  };
  for (const Place& place : {Place{"below the main display", {"1440x900"}, {0, 900}},
                             Place{"right of a main display narrower than itself", {"1280x800"}, {1280, 0}}}) {
    SCOPED_TRACE(place.name);
    TearDown();
    start(place.monitors);
    ASSERT_FALSE(HasFatalFailure());
    auto result = startExtended(kA, 1366, 1024, place.origin);
    ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
    ASSERT_EQ(std::get<ScreenRect>(result), (ScreenRect{place.origin.x, place.origin.y, 1366, 1024}));
    std::string why;
    auto painter = test::WaylandPainter::start(*session_, "Meta-1", &why);
    ASSERT_TRUE(painter) << why;
    auto shows = [](std::uint32_t left, std::uint32_t right) {
      return [left, right](const test::DecodedPicture& picture) { return wrongRows(picture, left, right) == 0; };
    };
    EXPECT_TRUE(paintUntilShown(*painter, "split ff0000 0000ff", shows(0xFF0000, 0x0000FF)));
    EXPECT_TRUE(paintUntilShown(*painter, "split 00ff00 ff00ff", shows(0x00FF00, 0xFF00FF)))
        << "rows left stale: " << (lastPicture(kA) ? wrongRows(*lastPicture(kA), 0x00FF00, 0xFF00FF) : -1);
    painter.reset();
  }
}

TEST_F(MutterBackendWaylandTest, ADisplayLeftOfTheMainOneShiftsTheUsersMonitorsTogether) {
  TearDown();
  start({"1440x900", "1024x768"});
  const std::string before = session_->currentState();
  ASSERT_EQ(placeOf(before, "Meta-1"), "1440,0") << before;
  auto result = startExtended(kA, 1366, 1024, {-1366, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{-1366, 0, 1366, 1024}));
  const std::string state = session_->currentState();
  EXPECT_EQ(placeOf(state, "Meta-2"), "0,0") << state;
  // Both of the user's monitors moved by the same amount: their arrangement stays.
  EXPECT_EQ(placeOf(state, "Meta-0"), "1366,0") << state;
  EXPECT_EQ(placeOf(state, "Meta-1"), "2806,0") << state;
  EXPECT_EQ(system_->rect(system_->mainDisplayID()), (ScreenRect{0, 0, 1440, 900}));
}

TEST_F(MutterBackendWaylandTest, AMoveInTheDesktopsSettingsIsFollowed) {
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  int changes = 0;
  auto watch = system_->watch(*main_);
  watch->onChange = [&] { ++changes; };
  ASSERT_TRUE(watch->start());
  // What GNOME's Displays settings send: the iPad's monitor below the main one.
  const std::string state = session_->currentState();
  ASSERT_TRUE(session_->applyMonitorsConfig(
      "[(0, 0, 1.0, uint32 0, true, [('Meta-0', '1440x900@60.000', @a{sv} {})]), "
      "(0, 900, 1.0, 0, false, [('Meta-1', '1024x768@60.000', @a{sv} {})])]"))
      << state;
  EXPECT_TRUE(pump([&] { return backend_->bounds(kA) == ScreenRect{0, 900, 1024, 768}; }));
  EXPECT_GT(changes, 0);
  // And the backend's own move puts it back.
  std::optional<std::optional<ScreenRect>> moved;
  backend_->move(kA, {1440, 100}, [&](std::optional<ScreenRect> r) { moved = r; });
  ASSERT_TRUE(pump([&] { return moved.has_value(); }));
  EXPECT_EQ(*moved, (ScreenRect{1440, 100, 1024, 768}));
  watch->stop();
}

TEST_F(MutterBackendWaylandTest, AMirrorShowsTheMainMonitor) {
  std::string why;
  auto painter = test::WaylandPainter::start(*session_, "Meta-0", &why);
  ASSERT_TRUE(painter) << why;
  ASSERT_TRUE(painter->paint("fill 00ff00"));
  std::optional<std::optional<DisplayFailure>> started;
  backend_->startMirror(kA, ScreenQuality::sd, ScreenOrientation::landscape,
                        [&](std::optional<DisplayFailure> f) { started = f; });
  ASSERT_TRUE(pump([&] { return started.has_value(); }));
  ASSERT_FALSE(*started) << (*started)->message;
  EXPECT_TRUE(awaitPicture(kA, [](const test::DecodedPicture& p) {
    return test::closeTo(test::centreColour(p), test::bgrOf(0x00FF00));
  }));
  EXPECT_TRUE(paintUntilShown(*painter, "fill ff00ff", [](const test::DecodedPicture& p) {
    return test::closeTo(test::centreColour(p), test::bgrOf(0xFF00FF));
  }));
}

// A HiDPI main monitor at scale 2: mirrored from its pixels, not its points,
// in the layout mode either (Debian 13's GNOME counts points, mutter's
// default pixels).
TEST_F(MutterBackendWaylandTest, AMirrorOfAScaledMonitorComesFromItsPixelsUpToTheQualitysLongEdge) {
  TearDown();
  start({"2880x1800"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(session_->applyMonitorsConfig(
      "[(0, 0, 2.0, uint32 0, true, [('Meta-0', '2880x1800@60.000', @a{sv} {})])]"))
      << session_->currentState();
  ASSERT_TRUE(pump([&] {
    for (const auto& d : system_->displays())
      if (d.id == system_->mainDisplayID()) return d.scale == 2;
    return false;
  }));
  std::optional<std::optional<DisplayFailure>> started;
  backend_->startMirror(kA, ScreenQuality::hd, ScreenOrientation::landscape,
                        [&](std::optional<DisplayFailure> f) { started = f; });
  ASSERT_TRUE(pump([&] { return started.has_value(); }));
  ASSERT_FALSE(*started) << (*started)->message;
  EXPECT_TRUE(awaitPicture(kA, [](const test::DecodedPicture&) { return true; }));
  auto picture = lastPicture(kA);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1536);
  EXPECT_EQ(picture->height, 960);
}

TEST_F(MutterBackendWaylandTest, AReleasedDisplayLeavesNoMonitor) {
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  ASSERT_NE(session_->currentState().find("Meta-1"), std::string::npos);
  bool stopped = false;
  backend_->stop(kA, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(pump([&] {
    const std::string state = session_->currentState();
    return !state.empty() && state.find("Meta-1") == std::string::npos;
  }));
  EXPECT_TRUE(pump([&] { return system_->activeDisplayRects({}) == std::vector<ScreenRect>{{0, 0, 1440, 900}}; }));
}

// A Wayland session whose compositor is not mutter: its bus has no mutter
// services, so nothing may be captured and no display is made.
TEST(MutterAbsentWaylandTest, WithoutMuttersServicesNothingIsCapturedAndNoDisplayIsMade) {
  test::TempDir dir;
  std::string address;
  pid_t bus = test::startSessionBus(dir, "<allow receive_sender=\"*\"/>", address);
  ASSERT_GT(bus, 0);
  test::ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  test::TraceLines traces;
  {
    auto system = makeMutterDisplaySystem();
    EXPECT_TRUE(test::pumpUntil(*main, [&] { return traces.has("Mirava: mutter's screen casts do not answer"); }));
    EXPECT_FALSE(system->captureAccess());
    EXPECT_FALSE(system->virtualDisplayAvailable());
    std::optional<DisplayResult<VDHandle>> made;
    system->createExtended("iPad", 1, 1024, 768, {1440, 0}, [&](DisplayResult<VDHandle> r) { made = std::move(r); });
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return made.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<DisplayFailure>(*made));
    EXPECT_EQ(std::get<DisplayFailure>(*made), ExtendedDesktop::creationFailure(1));
  }
  main->runPending();
  setMainQueue(nullptr);
  test::stop(bus);
}

// Whatever a stopped process was doing, it runs again when the test ends.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST_F(MutterBackendWaylandTest, AStalledMutterHoldsNothingAndTheNextStartWorks) {
  Resume resume{session_->mutterPid()};
  ASSERT_EQ(::kill(session_->mutterPid(), SIGSTOP), 0);
  // The call returns while mutter cannot answer at all; its answer is a failure, in time.
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<DisplayFailure>(result)) << session_->compositorReport();
  EXPECT_FALSE(std::get<DisplayFailure>(result).message.empty());
  EXPECT_TRUE(backend_->displayIDs().empty());
  ::kill(session_->mutterPid(), SIGCONT);
  result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result))
      << std::get<DisplayFailure>(result).message << "; " << session_->compositorReport();
  EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{1440, 0, 1024, 768}));
}

TEST_F(MutterBackendWaylandTest, AMirrorWhoseStreamIsNeverLinkedEndsAsAFailure) {
  // Without its session manager PipeWire links no consumer to mutter's node:
  // no picture comes, and no error from PipeWire either.
  Resume resume{session_->wireplumberPid()};
  ASSERT_EQ(::kill(session_->wireplumberPid(), SIGSTOP), 0);
  std::optional<std::optional<DisplayFailure>> started;
  backend_->startMirror(kA, ScreenQuality::sd, ScreenOrientation::landscape,
                        [&](std::optional<DisplayFailure> f) { started = f; });
  ASSERT_TRUE(pump([&] { return started.has_value(); }));
  EXPECT_TRUE(pump([&] { return !failures_.empty(); }));
  EXPECT_EQ(failures_, (std::vector<std::string>{kA + ": The selected display is unavailable."}));
}

TEST_F(MutterBackendWaylandTest, AStalledPipeWireHoldsNothing) {
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  Resume resume{session_->pipewirePid()};
  ASSERT_EQ(::kill(session_->pipewirePid(), SIGSTOP), 0);
  // Stopping a screen and starting a mirror return while PipeWire cannot answer.
  bool stopped = false;
  backend_->stop(kA, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  std::optional<std::optional<DisplayFailure>> mirrored;
  backend_->startMirror(kA, ScreenQuality::sd, ScreenOrientation::landscape,
                        [&](std::optional<DisplayFailure> f) { mirrored = f; });
  EXPECT_TRUE(pump([&] { return mirrored.has_value(); }));
  backend_->stop(kA, [&] { stopped = true; });
  // And the virtual display went with its cast all the same.
  EXPECT_TRUE(pump([&] {
    const std::string state = session_->currentState();
    return !state.empty() && state.find("Meta-1") == std::string::npos;
  }));
}

}  // namespace
}  // namespace mirava
