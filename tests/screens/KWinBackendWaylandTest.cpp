// The display system on KDE Plasma's KWin, headless with software
// compositing: the user's outputs and their places as KWin's output devices
// tell them, a move through KWin's output management followed and shifting
// the layout together, a cast of the main output linked over PipeWire (or,
// where KWin composites without OpenGL and refuses every cast, no capture
// offered and the reason told), a virtual output refused by a KWin that
// cannot make one with KWin's own words, a stalled or killed KWin holding
// nothing, and a program KWin does not grant its casts to offering no capture.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <string>

#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/Trace.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/KWinDisplaySystem.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"
#include "support/wayland/DisplaySystemFixture.h"
#include "support/wayland/KWinSession.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";

class KWinBackendWaylandTest : public test::DisplaySystemFixture<test::KWinSession> {
 protected:
  // A session of `outputs` outputs of 1440 x 900 and the system on it, once
  // KWin answered: capture offered, or refused as KWin composites without a GPU.
  void start(test::KWinSession::Options options, bool awaitAccess = true) {
    open(options, makeKWinDisplaySystem);
    if (HasFatalFailure()) return;
    const auto expected = static_cast<std::size_t>(options.outputs);
    ASSERT_TRUE(pump([&] {
      const bool answered = system_->captureAccess() || !system_->limitation().empty();
      return (!awaitAccess || answered) && system_->activeDisplayRects({}).size() == expected;
    })) << "KWin did not answer";
    casts_ = system_->captureAccess();
    backend_ = SystemScreenBackend::make(sink_);
  }

  // Where KWin refuses every cast: no capture, no virtual display, and the reason for the window.
  void expectRefusedForWantOfAGpu() {
    EXPECT_FALSE(system_->captureAccess());
    EXPECT_FALSE(system_->virtualDisplayAvailable());
    EXPECT_NE(system_->limitation().find("composites without one"), std::string::npos) << system_->limitation();
    EXPECT_EQ(system_->missingDesktopEntry(), "");
  }

  // KWin accepted a cast (5.27 with software compositing); else it refuses every one.
  bool casts_ = false;

  std::uint32_t otherDisplay() {
    for (const auto& display : system_->displays())
      if (display.id != system_->mainDisplayID()) return display.id;
    return 0;
  }
};

TEST_F(KWinBackendWaylandTest, TheUsersOutputsAreListedInTheirPlacesWithTheMainOneFirst) {
  ASSERT_NO_FATAL_FAILURE(start({2}));
  EXPECT_EQ(system_->name(), "kwin");
  EXPECT_EQ(system_->missingDesktopEntry(), "");
  const auto displays = system_->displays();
  ASSERT_EQ(displays.size(), 2u);
  for (const auto& display : displays) {
    EXPECT_FALSE(display.ours);
    EXPECT_EQ(display.pixelWidth, 1440);
    EXPECT_EQ(display.pixelHeight, 900);
  }
  EXPECT_EQ(system_->rect(system_->mainDisplayID()), (ScreenRect{0, 0, 1440, 900}));
  EXPECT_EQ(system_->activeDisplayRects({}), (std::vector<ScreenRect>{{0, 0, 1440, 900}, {1440, 0, 1440, 900}}));
  EXPECT_EQ(system_->activeDisplayRects({system_->mainDisplayID()}), (std::vector<ScreenRect>{{1440, 0, 1440, 900}}));
}

TEST_F(KWinBackendWaylandTest, AMoveThroughOutputManagementIsFollowedAndALeftPlaceShiftsTheLayoutTogether) {
  ASSERT_NO_FATAL_FAILURE(start({2}));
  int changes = 0;
  auto watch = system_->watch(*main_);
  watch->onChange = [&] { ++changes; };
  ASSERT_TRUE(watch->start());
  const std::uint32_t other = otherDisplay();
  ASSERT_NE(other, 0u);
  EXPECT_EQ(move(other, {0, 900}), std::optional<bool>(true));
  EXPECT_EQ(system_->rect(other), (ScreenRect{0, 900, 1440, 900}));
  EXPECT_GT(changes, 0);
  // Left of the main output: KWin's layout starts at (0, 0), so both move,
  // and the main output stays the origin of the global space.
  EXPECT_EQ(move(other, {-1440, 0}), std::optional<bool>(true));
  EXPECT_EQ(system_->rect(other), (ScreenRect{-1440, 0, 1440, 900}));
  EXPECT_EQ(system_->rect(system_->mainDisplayID()), (ScreenRect{0, 0, 1440, 900}));
  watch->stop();
}

TEST_F(KWinBackendWaylandTest, ACastOfTheMainOutputLinksOverPipeWireOrKWinsRefusalIsTold) {
  ASSERT_NO_FATAL_FAILURE(start({1}));
  if (!casts_) return expectRefusedForWantOfAGpu();
  EXPECT_EQ(system_->limitation(), "");
  const std::uint32_t main = system_->mainDisplayID();
  auto stream = system_->stream(CapturableDisplay{main, 1440, 900}, 720, 450, {});
  ASSERT_TRUE(stream);
  std::optional<std::string> stopped;
  stream->onStop = [&](const std::string& message) { stopped = message; };
  const std::string linked = "pw-cli ls Link | grep -q link.output.node && echo linked";
  const std::string kwinNode = "pw-cli ls Node | grep -q 'node.name = \"kwin_wayland\"' && echo cast";
  ASSERT_TRUE(session_->capture(linked).empty()) << "a link before any cast";
  auto queue = std::make_shared<SerialQueue>("capture");
  ASSERT_FALSE(stream->start(queue));
  // KWin's node, and a link from it to this program's consumer.
  EXPECT_TRUE(pump([&] { return !session_->capture(kwinNode).empty() && !session_->capture(linked).empty(); }));
  EXPECT_FALSE(stopped) << *stopped;
  stream->stop();
  main_->runPending();
}

TEST_F(KWinBackendWaylandTest, ACastOnAStalledPipeWireEndsByItselfAndHoldsNothing) {
  ASSERT_NO_FATAL_FAILURE(start({1}));
  if (!casts_) return expectRefusedForWantOfAGpu();
  ASSERT_EQ(::kill(session_->pipewirePid(), SIGSTOP), 0);
  auto stream = system_->stream(CapturableDisplay{system_->mainDisplayID(), 1440, 900}, 720, 450, {});
  ASSERT_TRUE(stream);
  std::atomic<bool> stopped{false};
  stream->onStop = [&](const std::string&) { stopped = true; };
  auto queue = std::make_shared<SerialQueue>("capture");
  ASSERT_FALSE(stream->start(queue));
  // The main queue keeps running meanwhile; the cast ends by itself, told on the capture queue.
  EXPECT_TRUE(pump([&] { return stopped.load(); }, 60s));
  stream->stop();
  stream.reset();
  main_->runPending();
}

TEST_F(KWinBackendWaylandTest, AVirtualOutputThisKWinCannotMakeIsRefusedInKWinsWordsAndAddsNoOutput) {
  std::mutex lock;  // traces come from any thread
  std::vector<std::string> traced;
  setTraceSink([&](std::string_view line) {
    std::lock_guard<std::mutex> guard(lock);
    traced.emplace_back(line);
  });
  ASSERT_NO_FATAL_FAILURE(start({1}));
  std::optional<DisplayResult<ScreenRect>> result;
  backend_->startExtended(kA, "Mirava · iPad", ScreenManager::serial(kA), 1366, 1024, {1440, 0}, ScreenQuality::hd,
                          [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
  const bool done = pump([&] { return result.has_value(); });
  setTraceSink(nullptr);
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<DisplayFailure>(*result));
  EXPECT_EQ(system_->activeDisplayRects({}), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
  if (!casts_) return expectRefusedForWantOfAGpu();
  // KWin's virtual backend makes no outputs for casts: the request reached
  // KWin, and what it answered is told in its own words.
  const std::string refused = "Mirava: KWin's virtual output cast failed: ";
  const auto line = std::find_if(traced.begin(), traced.end(), [&](const std::string& l) { return l.rfind(refused, 0) == 0; });
  ASSERT_NE(line, traced.end()) << "KWin was never asked";
  EXPECT_GT(line->size(), refused.size()) << "KWin's words";
}

TEST_F(KWinBackendWaylandTest, AStalledKWinHoldsNothingAndAKilledOneTakesTheCaptureAway) {
  ASSERT_NO_FATAL_FAILURE(start({2}));
  ASSERT_EQ(::kill(session_->kwinPid(), SIGSTOP), 0);
  // Every request ends by its time-out; the main thread keeps running meanwhile.
  EXPECT_EQ(move(otherDisplay(), {0, 900}), std::optional<bool>(false));
  std::optional<DisplayResult<VDHandle>> made;
  system_->createExtended("Mirava · iPad", 7, 1024, 768, {1440, 0}, [&](DisplayResult<VDHandle> r) { made = std::move(r); });
  ASSERT_TRUE(pump([&] { return made.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<DisplayFailure>(*made));
  ASSERT_EQ(::kill(session_->kwinPid(), SIGKILL), 0);
  ::kill(session_->kwinPid(), SIGCONT);
  EXPECT_TRUE(pump([&] { return !system_->captureAccess() && system_->displays().empty(); }));
}

TEST_F(KWinBackendWaylandTest, AProgramKWinDoesNotGrantItsCastsToOffersNoCapture) {
  test::KWinSession::Options options;
  options.grantThisExecutable = false;
  ASSERT_NO_FATAL_FAILURE(start(options, false));
  // The outputs are known, the capture is not allowed.
  EXPECT_EQ(system_->activeDisplayRects({}), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
  EXPECT_FALSE(system_->captureAccess());
  EXPECT_FALSE(system_->virtualDisplayAvailable());
  // What the window names as the reason.
  EXPECT_TRUE(pump([&] { return system_->missingDesktopEntry() == kwinDesktopEntryName(); }));
  EXPECT_EQ(kwinDesktopEntryName(), "mirava.desktop");
}

}  // namespace
}  // namespace mirava
