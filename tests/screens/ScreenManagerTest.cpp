// The screen manager over a scripted backend, on the manual main queue with its
// fake clock: coalesced passes, placement and saved places, the grace period,
// settings changes, moves, failures and retries, display changes, stopping and
// restarting everything, and results that arrive for screens that are gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "model/DeviceRegistry.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/ScreenGeometry.h"
#include "screens/ScreenManager.h"
#include "support/screens/FakeScreenBackend.h"

namespace mirava {
namespace {

using Strings = std::vector<std::string>;

// The first letter becomes part of the device name in connect().
const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002";
const std::string kGuest = "CCCCCCCC-0000-4000-8000-000000000003";

// make() returns an optional. Dereferencing it here relies on these numbers being accepted.
const ReportedDisplay kPro = *ReportedDisplay::make(2732, 2048, 2);  // 1366 x 1024 points

// Holds the manager together with the things it talks to: a registry of remembered devices, a fake
// backend that logs its calls, and the list of online devices that a pass asks for. Tests change
// online_, the registry or the backend, ask for a pass, drain the queue and then read the calls
// and the infos. Work posted to the queue does not run until a test drains it or advances the
// clock.
class ScreenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(queue_);
    manager_ = makeManager(ScreenManager::defaultGrace);
  }

  // Answers still held back are let go and drained while the manager and the main queue exist. The
  // manager is destroyed next, and the main queue is cleared last because the manager works on it.
  void TearDown() override {
    backend_->hold = false;
    backend_->releaseAll();
    queue_->runPending();
    manager_.reset();
    setMainQueue(nullptr);
  }

  std::shared_ptr<ScreenManager> makeManager(double grace) {
    auto manager = ScreenManager::make(
        registry_, backend_,
        [this] {
          ++passes_;
          return online_;
        },
        grace, queue_->clock());
    // Counts announcements, so tests can tell a real change from a pass that altered nothing.
    manager->onChange = [this] { ++changes_; };
    return manager;
  }

  // A remembered iPad with these settings, online.
  void connect(const std::string& key, ScreenSettings settings = {}, std::optional<ReportedDisplay> display = kPro) {
    remember(key, settings, display);
    online_.push_back({key, "iPad " + key.substr(0, 1), display, true});
  }
  void remember(const std::string& key, ScreenSettings settings, std::optional<ReportedDisplay> display = kPro) {
    // An ASSERT in a helper leaves only the helper. After a failure here connect() and the test go
    // on, with the failure recorded.
    ASSERT_TRUE(registry_->remember(key, "iPad", std::nullopt, display, std::nullopt));
    // Replaces the whole settings, including the saved origin, so nothing from an earlier call
    // survives.
    registry_->updateScreen(key, [&](ScreenSettings& s) { s = settings; });
  }
  // Takes the device off the list without telling the manager. Tests call this before
  // deviceDeparted(), so that the pass following the departure already finds the device offline.
  void disconnect(const std::string& key) {
    std::erase_if(online_, [&](const OnlineScreenDevice& d) { return d.key == key; });
  }
  void reconcile() {
    manager_->reconcile();
    queue_->runPending();
  }

  // Throws when the key has no screen. Tests use has() where the screen may be gone.
  const ScreenInfo& info(const std::string& key) { return manager_->infos().at(key); }
  bool has(const std::string& key) { return manager_->infos().count(key) > 0; }
  std::optional<ScreenOrigin> savedOrigin(const std::string& key) { return registry_->screenSettings(key).origin; }

  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>();
  std::shared_ptr<DeviceRegistry> registry_ = std::make_shared<DeviceRegistry>();
  std::shared_ptr<test::FakeScreenBackend> backend_ = std::make_shared<test::FakeScreenBackend>();
  std::vector<OnlineScreenDevice> online_;
  std::shared_ptr<ScreenManager> manager_;
  int passes_ = 0;
  int changes_ = 0;
};

// The size in points is pixels divided by scale, enlarged when it is too small and turned for
// portrait. 1024 x 768 at scale 2 is 512 x 384; the width needs a factor of 960 / 512 = 1.875 and
// the height only 540 / 384, so the larger one applies and gives 960 x 720. 2360 x 1640 at scale 2
// is big enough at 1180 x 820 and is only turned.
TEST(ScreenManagerSizes, LogicalSizeKeepsAtLeast960By540WithTheDisplaysAspect) {
  struct Case {
    std::optional<ReportedDisplay> display;
    ScreenOrientation orientation;
    ScreenManager::Size expected;
  };
  const Case cases[] = {
      {std::nullopt, ScreenOrientation::landscape, {1024, 768}},
      {ReportedDisplay::make(1024, 768, 2), ScreenOrientation::landscape, {960, 720}},
      {ReportedDisplay::make(1024, 768, 2), ScreenOrientation::portrait, {720, 960}},
      {ReportedDisplay::make(2732, 2048, 2), ScreenOrientation::landscape, {1366, 1024}},
      {ReportedDisplay::make(2360, 1640, 2), ScreenOrientation::portrait, {820, 1180}},
      {ReportedDisplay::make(1000, 1000, 4), ScreenOrientation::landscape, {960, 960}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenManager::logicalSize(c.display, c.orientation), c.expected)
        << (c.display ? c.display->width : 0) << "x" << (c.display ? c.display->height : 0);
  }
}

TEST(ScreenManagerSizes, SerialIsTheLow28BitsOfFnv1aWithBit29Set) {
  EXPECT_EQ(ScreenManager::serial(""), 0x211C9DC5u);
  // FNV-1a of "a" is 0xE40C292C.
  EXPECT_EQ(ScreenManager::serial("a"), 0x240C292Cu);
  for (const std::string& key : {kA, kB, std::string("anon-7")}) {
    const std::uint32_t serial = ScreenManager::serial(key);
    // With bit 29 set and the bits above the low 28 otherwise clear, the serial must fall in this
    // range. Being equal on a second call matters as well, since the key is its only input.
    EXPECT_GE(serial, 0x20000000u);
    EXPECT_LE(serial, 0x2FFFFFFFu);
    EXPECT_EQ(serial, ScreenManager::serial(key));
  }
}

TEST_F(ScreenManagerTest, RequestsInOneTurnGiveOnePassAndRequestsDuringAPassOneMore) {
  // Both requests are made before the queue runs, so one pass can answer them.
  manager_->reconcile();
  manager_->reconcile();
  queue_->runPending();
  EXPECT_EQ(passes_, 1);

  connect(kA);
  // With hold set, the backend keeps its answers in held until they are released, which freezes
  // the pass in the middle of starting kA.
  backend_->hold = true;
  manager_->reconcile();
  queue_->runPending();
  EXPECT_EQ(passes_, 2);
  ASSERT_EQ(backend_->held.size(), 1u);  // the pass waits for the start
  // Three requests during the frozen pass must leave a single follow-up pass: the count goes from
  // 2 to 3, not to 5.
  for (int i = 0; i < 3; ++i) manager_->reconcile();
  queue_->runPending();
  EXPECT_EQ(passes_, 2);
  backend_->hold = false;
  backend_->releaseAll();
  queue_->runPending();
  EXPECT_EQ(passes_, 3);
  EXPECT_TRUE(info(kA).phase.isLive());
}

TEST_F(ScreenManagerTest, UnrememberedIPadMirrorsAtSdWhateverItsRecordSays) {
  online_.push_back({kGuest, "Guest", kPro, false});
  registry_->remember(kGuest, "Guest", std::nullopt, kPro, std::nullopt);
  // The record asks for an extended HD screen. The online entry's last field is false, and that
  // decides: the stored settings are passed over.
  registry_->updateScreen(kGuest, [](ScreenSettings& s) { s = {ScreenMode::extend, ScreenQuality::hd, {}, {}}; });
  reconcile();
  EXPECT_EQ(backend_->takeCalls(), (Strings{"startMirror " + kGuest + " sd landscape"}));
  EXPECT_EQ(info(kGuest),
            (ScreenInfo{kGuest, ScreenMode::mirror, ScreenQuality::sd, ScreenPhase::live(), std::nullopt, false,
                        ScreenOrientation::landscape, false, std::nullopt}));
  EXPECT_EQ(changes_, 2);  // starting, then live
  reconcile();
  EXPECT_EQ(changes_, 2);  // nothing changed, nothing announced
  EXPECT_TRUE(backend_->takeCalls().empty());
}

// A place of the manager's choosing never reaches above the top or left of
// the left edge of what is there on its side, where X would shift the user's
// monitors; a place the user saved stands.
struct PlacementCase {
  const char* name;
  std::vector<ScreenRect> others;  // besides the main display (0, 0, 1440, 900)
  ScreenSettings settings;
  ScreenRect expected;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const PlacementCase& c) { return out << c.name; }

class ScreenManagerPlacementTest : public ScreenManagerTest, public ::testing::WithParamInterface<PlacementCase> {};

// The place is checked in three spots that must agree: the call to the backend, the info shown,
// and the origin saved for next time. A first placement is not a move, so it brings no notice.
TEST_P(ScreenManagerPlacementTest, ExtendedScreenIsPlacedBesideTheMainDisplayAndItsOriginSaved) {
  const PlacementCase& c = GetParam();
  backend_->displays.insert(backend_->displays.end(), c.others.begin(), c.others.end());
  connect(kA, c.settings);
  // Displays and settings must be in place before this pass, since it picks the spot and starts
  // the screen.
  reconcile();
  const std::string at = std::to_string(c.expected.x) + "," + std::to_string(c.expected.y);
  EXPECT_EQ(backend_->takeCalls(), (Strings{"startExtended " + kA + " " + std::to_string(c.expected.width) + "x" +
                                            std::to_string(c.expected.height) + " at " + at + " sd"}));
  EXPECT_EQ(info(kA).desktop, c.expected);
  EXPECT_EQ(info(kA).notice, std::nullopt);
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{static_cast<int>(c.expected.x), static_cast<int>(c.expected.y)}));
}

// Has no saved origin, so the manager chooses the place.
const ScreenSettings kUpright{ScreenMode::extend, ScreenQuality::sd, std::nullopt, ScreenOrientation::portrait};

// In the case where the screen ends above the top, the monitor spans y from 500 to 1000. The
// screen slides up until it ends at 500, so it starts at 500 - 1024 = -524; below the monitor it
// would start at 1000, past the main display's bottom edge at 900. The names become parts of test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Places, ScreenManagerPlacementTest,
    ::testing::Values(
        // Centred on the right it would start at y = -62.
        PlacementCase{"RightAtTheTop", {}, {}, {1440, 0, 1366, 1024}},
        PlacementCase{"UprightRightAtTheTop", {}, kUpright, {1440, 0, 1024, 1366}},
        // The right is taken: the left must shift the monitors right, but not down.
        PlacementCase{"LeftAtTheTop", {{1440, 0, 800, 600}}, {}, {-1366, 0, 1366, 1024}},
        // A monitor above the main display: the centred place is within.
        PlacementCase{"CentredBelowAnotherTop", {{0, -1080, 1000, 1080}}, {}, {1440, -62, 1366, 1024}},
        // Slid up past a monitor on the right; no place lower down touches the
        // main display, so that one stands.
        PlacementCase{"AboveTheTopWithoutAPlaceWithin", {{1500, 500, 500, 500}}, {}, {1440, -524, 1366, 1024}},
        // The user's own place stands.
        PlacementCase{"SavedAboveTheTop", {}, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{1440, -62}, {}},
                      {1440, -62, 1366, 1024}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

TEST_F(ScreenManagerTest, TakenSavedPlaceMovesTheDisplayWithANoticeAndSavesTheNewOrigin) {
  backend_->displays.push_back({1440, 0, 800, 600});  // another monitor where kA used to be
  connect(kA, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{1440, 0}, {}});
  reconcile();
  const ScreenInfo& a = info(kA);
  ASSERT_TRUE(a.desktop);
  // Only the departure from the old place is fixed here, not the new spot, so the test does not
  // depend on the search order.
  EXPECT_NE(*a.desktop, (ScreenRect{1440, 0, 1366, 1024}));
  EXPECT_EQ(a.notice, ScreenManager::movedNotice);
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{static_cast<int>(a.desktop->x), static_cast<int>(a.desktop->y)}));
}

TEST_F(ScreenManagerTest, FreeSavedPlaceIsKeptAndOfflineIPadsPlacesAreReserved) {
  connect(kA, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{-1366, 0}, {}});
  reconcile();
  EXPECT_EQ(info(kA).desktop, (ScreenRect{-1366, 0, 1366, 1024}));
  EXPECT_EQ(info(kA).notice, std::nullopt);

  // kB's saved place is taken; the place it would get otherwise belongs to
  // kGuest, remembered but offline, so kB goes elsewhere.
  const ScreenRect monitor{1440, 0, 800, 600};
  backend_->displays.push_back(monitor);
  // Worked out with the same search the manager's places come from, and before kGuest is
  // remembered, so it names the spot that kB would get if nobody had reserved it.
  const ScreenRect usual = ScreenGeometry::findFree(1366, 1024, backend_->displayRects(kB));
  remember(kGuest, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{static_cast<int>(usual.x),
                                                                        static_cast<int>(usual.y)}, {}});
  connect(kB, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{1440, 0}, {}});
  reconcile();
  ASSERT_TRUE(info(kB).desktop);
  EXPECT_FALSE(info(kB).desktop->overlaps(usual));
  EXPECT_FALSE(info(kB).desktop->overlaps(monitor));
  EXPECT_EQ(info(kB).notice, ScreenManager::movedNotice);
}

TEST_F(ScreenManagerTest, DroppedIPadKeepsItsScreenForTheGracePeriod) {
  connect(kA);
  reconcile();
  backend_->takeCalls();
  disconnect(kA);
  // The second argument says whether the screen may wait for the device to return. With false it
  // goes in the next pass.
  manager_->deviceDeparted(kA, true);
  queue_->runPending();
  EXPECT_TRUE(info(kA).reconnecting);
  EXPECT_TRUE(backend_->takeCalls().empty());
  // At exactly 45 s the screen must still be there; it goes only after the period is over.
  queue_->advance(45.0);
  EXPECT_TRUE(has(kA));
  queue_->advance(0.1);  // the timer's pass at 45.05 s
  EXPECT_FALSE(has(kA));
  EXPECT_EQ(backend_->takeCalls(), (Strings{"stop " + kA}));
}

TEST_F(ScreenManagerTest, IPadBackWithinTheGracePeriodKeepsItsScreenAndLosesItsFailedMark) {
  connect(kA);
  reconcile();
  // The screen fails first and the device drops second, so a failed mark and a pending retry exist
  // when the grace period begins.
  manager_->streamFailed(kA, "capture ended");
  queue_->runPending();
  const auto online = online_;
  disconnect(kA);
  manager_->deviceDeparted(kA, true);
  queue_->runPending();
  EXPECT_TRUE(info(kA).reconnecting);
  // Throws away the stop caused by the failure, leaving only what the return brings.
  backend_->takeCalls();
  online_ = online;
  queue_->advance(1);  // before the 3 s retry
  reconcile();
  EXPECT_FALSE(info(kA).reconnecting);
  EXPECT_TRUE(info(kA).phase.isLive());  // started again at once
  EXPECT_EQ(backend_->takeCalls(), (Strings{"startExtended " + kA + " 1366x1024 at 1440,0 sd"}));
  // Runs past both the three-second retry and the end of the grace period. Neither may remove the
  // screen of a device that is back.
  queue_->advance(60);  // the old grace timer finds it online
  EXPECT_TRUE(has(kA));
}

TEST_F(ScreenManagerTest, DismissedIPadAndZeroGraceLoseTheirScreenInTheNextPass) {
  connect(kA);
  reconcile();
  disconnect(kA);
  manager_->deviceDeparted(kA, false);
  queue_->runPending();
  EXPECT_FALSE(has(kA));

  // Replaces the manager but keeps the registry, backend and queue. With no grace, even a device
  // that may return loses its screen at once.
  manager_ = makeManager(0);
  connect(kB);
  reconcile();
  disconnect(kB);
  manager_->deviceDeparted(kB, true);
  queue_->runPending();
  EXPECT_FALSE(has(kB));
}

TEST_F(ScreenManagerTest, QualityChangesTheStreamWhileOrientationAndModeRestartTheScreen) {
  connect(kA);
  reconcile();
  backend_->takeCalls();

  // Every change is drained and its calls taken before the next one, so each list shows the cost
  // of that change alone. Quality goes to the running stream, while the other two need a stop
  // before the new start.
  manager_->setQuality(kA, ScreenQuality::hd);
  queue_->runPending();
  EXPECT_EQ(backend_->takeCalls(), (Strings{"setQuality " + kA + " hd"}));
  EXPECT_EQ(info(kA).quality, ScreenQuality::hd);

  manager_->setOrientation(kA, ScreenOrientation::portrait);
  queue_->runPending();
  // The new size is the old one turned, and the HD quality chosen before carries over to the new
  // screen.
  EXPECT_EQ(backend_->takeCalls(), (Strings{"stop " + kA, "startExtended " + kA + " 1024x1366 at 1440,0 hd"}));
  EXPECT_EQ(info(kA).orientation, ScreenOrientation::portrait);

  manager_->setMode(kA, ScreenMode::mirror);
  queue_->runPending();
  EXPECT_EQ(backend_->takeCalls(), (Strings{"stop " + kA, "startMirror " + kA + " hd portrait"}));
  EXPECT_EQ(info(kA).desktop, std::nullopt);
}

TEST_F(ScreenManagerTest, ChangesForUnknownDevicesOrMissingScreensDoNothing) {
  online_.push_back({kGuest, "Guest", kPro, false});
  reconcile();
  // Taken after the first pass, so that any later pass shows up as a difference.
  const int passes = passes_;
  manager_->setMode(kGuest, ScreenMode::extend);
  manager_->setQuality(kGuest, ScreenQuality::hd);
  queue_->runPending();
  EXPECT_EQ(passes_, passes);
  // A setting for a device that is not remembered must not create a record as a side effect.
  EXPECT_FALSE(registry_->record(kGuest));

  remember(kB, {});
  manager_->setOrientation(kB, ScreenOrientation::portrait);  // no screen
  queue_->runPending();
  EXPECT_EQ(passes_, passes);
  // The device is remembered here, but with no screen the choice is not even stored.
  EXPECT_EQ(registry_->screenSettings(kB).orientation, std::nullopt);
}

TEST_F(ScreenManagerTest, WithoutVirtualDisplaysEveryScreenMirrorsDegradedUntilTheyComeBack) {
  // Stands for a system that cannot create virtual displays. The stored mode remains extend, which
  // is why a later pass can switch back without the user doing anything.
  backend_->available = false;
  connect(kA);
  reconcile();
  EXPECT_EQ(backend_->takeCalls(), (Strings{"startMirror " + kA + " sd landscape"}));
  EXPECT_TRUE(info(kA).degraded);
  backend_->available = true;
  reconcile();
  EXPECT_EQ(backend_->takeCalls(), (Strings{"stop " + kA, "startExtended " + kA + " 1366x1024 at 1440,0 sd"}));
  EXPECT_FALSE(info(kA).degraded);
}

TEST_F(ScreenManagerTest, FailedStartWaitsForTheUsersRetry) {
  // An entry fails a single start: the retry below succeeds although the test does not remove it.
  backend_->failStart[kA] = "The selected display is unavailable.";
  connect(kA);
  reconcile();
  EXPECT_EQ(info(kA).phase, ScreenPhase::failed("The selected display is unavailable."));
  // A failed start is followed by a stop, so nothing half-started is left in the backend.
  EXPECT_EQ(backend_->takeCalls(), (Strings{"startExtended " + kA + " 1366x1024 at 1440,0 sd", "stop " + kA}));
  // Neither time nor an ordinary pass starts the screen again. This differs from a stream that
  // fails while running, which gets a timed retry.
  queue_->advance(30);
  reconcile();
  EXPECT_TRUE(backend_->takeCalls().empty());

  manager_->retry(kA);
  queue_->runPending();
  EXPECT_TRUE(info(kA).phase.isLive());
}

TEST_F(ScreenManagerTest, StreamFailureIsRetriedAfterThreeSecondsWithTheNoticeKept) {
  // Blocks the saved place, so the screen carries a notice before the failure. The failure must
  // not wipe it.
  backend_->displays.push_back({1440, 0, 800, 600});
  connect(kA, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{1440, 0}, {}});
  reconcile();
  ASSERT_EQ(info(kA).notice, ScreenManager::movedNotice);
  backend_->takeCalls();
  manager_->streamFailed(kA, "The stream stopped.");
  queue_->runPending();
  EXPECT_EQ(info(kA).phase, ScreenPhase::failed("The stream stopped."));
  EXPECT_EQ(info(kA).desktop, std::nullopt);
  EXPECT_EQ(info(kA).notice, ScreenManager::movedNotice);
  EXPECT_EQ(backend_->takeCalls(), (Strings{"stop " + kA}));
  // Just short of three seconds nothing happens, and 0.2 s later the retry is due.
  queue_->advance(2.9);
  EXPECT_TRUE(backend_->takeCalls().empty());
  queue_->advance(0.2);
  // One call only, since the stop was already made when the stream failed.
  EXPECT_EQ(backend_->takeCalls().size(), 1u);  // started again
  EXPECT_TRUE(info(kA).phase.isLive());
}

TEST_F(ScreenManagerTest, AutomaticRetriesEndAfterTheThirdWithoutASuccessfulStart) {
  connect(kA);
  reconcile();
  for (int failure = 1; failure <= 4; ++failure) {
    manager_->streamFailed(kA, "stream " + std::to_string(failure));
    queue_->runPending();
    // Set after the failure is handled and before the clock moves, so it hits the retry and not an
    // earlier start.
    backend_->failStart[kA] = "start " + std::to_string(failure);
    // Drops the stop that follows the first stream failure, so the counts below cover the retry
    // alone.
    backend_->takeCalls();
    queue_->advance(3.1);
    const Strings calls = backend_->takeCalls();
    if (failure <= 3) {
      // The retry's start fails, and that failure schedules nothing.
      EXPECT_EQ(info(kA).phase, ScreenPhase::failed("start " + std::to_string(failure))) << failure;
      EXPECT_EQ(calls.size(), 2u) << failure;  // start, stop
    } else {
      // The message is still that of the stream and not "start 4", which shows that no start was
      // tried.
      EXPECT_EQ(info(kA).phase, ScreenPhase::failed("stream 4"));
      EXPECT_TRUE(calls.empty());
    }
    // Waits well beyond another retry delay to show that the failed start scheduled nothing.
    queue_->advance(10);
    EXPECT_TRUE(backend_->takeCalls().empty()) << failure;
  }
  // The fourth entry was not used up, because no retry came. Left in place it would fail the
  // user's retry below.
  backend_->failStart.clear();
  // The limit binds only the automatic retries; the user can still start the screen.
  manager_->retry(kA);
  queue_->runPending();
  EXPECT_TRUE(info(kA).phase.isLive());
}

TEST_F(ScreenManagerTest, MovesKeepOverlappingOrRefusedPlacesAndShowAdjustments) {
  connect(kA, {ScreenMode::extend, ScreenQuality::sd, ScreenOrigin{1440, -62}, {}});
  reconcile();
  backend_->takeCalls();
  changes_ = 0;

  // Moving to the current place is no change: no backend call, no announcement.
  manager_->move(kA, {1440, -62});  // its own place
  EXPECT_TRUE(backend_->takeCalls().empty());
  EXPECT_EQ(changes_, 0);

  // From x = -100 a width of 1366 reaches 1266, well into the main display. The manager turns this
  // down itself, without asking the backend.
  manager_->move(kA, {-100, 0});  // over the main display
  EXPECT_EQ(info(kA).notice, ScreenManager::overlapNotice);
  EXPECT_EQ(info(kA).desktop, (ScreenRect{1440, -62, 1366, 1024}));
  EXPECT_TRUE(backend_->takeCalls().empty());

  // No rectangle in the answer means the system refused. The shown place and the saved origin must
  // both stay as they were.
  backend_->moveAnswer = [](const std::string&, ScreenOrigin) { return std::nullopt; };
  manager_->move(kA, {0, 900});
  EXPECT_EQ(info(kA).notice, ScreenManager::refusedNotice);
  EXPECT_EQ(info(kA).desktop, (ScreenRect{1440, -62, 1366, 1024}));
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{1440, -62}));

  // Asked for y = 100, the system answers with y = 0. What it answered is shown and saved, not
  // what was asked for, and the notice names the final position.
  backend_->moveAnswer = [](const std::string&, ScreenOrigin) {
    return std::optional<ScreenRect>(ScreenRect{1440, 0, 1366, 1024});
  };
  manager_->move(kA, {1440, 100});
  EXPECT_EQ(info(kA).notice, "系统把位置调整为 1440, 0。");
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{1440, 0}));

  // Without a scripted answer the fake takes the place as asked, and the success clears the
  // earlier notice.
  backend_->moveAnswer = {};
  manager_->move(kA, {0, 900});
  EXPECT_EQ(info(kA).desktop, (ScreenRect{0, 900, 1366, 1024}));
  EXPECT_EQ(info(kA).notice, std::nullopt);
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{0, 900}));

  bool done = false;
  // A caller waiting for the move is told right away, even though there is nothing to move.
  manager_->move(kB, {0, 0}, [&] { done = true; });  // no screen: settled at once
  EXPECT_TRUE(done);
}

TEST_F(ScreenManagerTest, LayoutChangeFollowsLiveExtendedScreensOnly) {
  connect(kA);
  online_.push_back({kGuest, "Guest", kPro, false});
  reconcile();
  backend_->takeCalls();
  changes_ = 0;
  // Edits the backend's record directly, as if the display had been moved in the system's own
  // settings. The manager must read the new place, save it and announce it once, without sending
  // any call back.
  backend_->extended[kA] = {1440, 200, 1366, 1024};
  manager_->systemLayoutChanged();
  EXPECT_EQ(info(kA).desktop, (ScreenRect{1440, 200, 1366, 1024}));
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{1440, 200}));
  EXPECT_EQ(changes_, 1);
  EXPECT_TRUE(backend_->takeCalls().empty());
  // The layout is the same as at the last report, so there is nothing to announce.
  manager_->systemLayoutChanged();
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(info(kGuest).desktop, std::nullopt);
}

TEST_F(ScreenManagerTest, StopAllKeepsRetryCountsAndRestartAllForgetsThem) {
  connect(kA);
  connect(kB, {ScreenMode::mirror, ScreenQuality::hd, {}, {}});
  reconcile();
  const auto online = online_;
  // Three stream failures in a row use up the automatic retries.
  for (int i = 0; i < 3; ++i) {
    manager_->streamFailed(kA, "x");
    queue_->runPending();
  }
  bool stopped = false;
  // Emptied before stopAll(), so that the retries still on the clock find no device to start a
  // screen for.
  online_.clear();
  manager_->stopAll([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(manager_->infos().empty());
  EXPECT_TRUE(backend_->extended.empty() && backend_->mirrors.empty());
  queue_->advance(3.1);  // the retries find nobody online
  EXPECT_TRUE(manager_->infos().empty());

  online_ = online;
  // This start must fail, so that no successful start comes between the third stream failure and
  // the fourth.
  backend_->failStart[kA] = "no display";
  reconcile();
  ASSERT_EQ(info(kA).phase, ScreenPhase::failed("no display"));
  manager_->streamFailed(kA, "a fourth failure");
  queue_->runPending();
  backend_->takeCalls();
  queue_->advance(3.1);
  EXPECT_TRUE(backend_->takeCalls().empty());  // the count survived stopAll

  // Fails kA's start once more, so the retry that follows can only come from a count that
  // restartAll() reset. kB is unaffected and goes live.
  backend_->failStart[kA] = "again";
  manager_->restartAll();
  queue_->runPending();
  EXPECT_EQ(info(kA).phase, ScreenPhase::failed("again"));
  EXPECT_TRUE(info(kB).phase.isLive());
  manager_->streamFailed(kA, "y");
  queue_->runPending();
  backend_->takeCalls();
  queue_->advance(3.1);
  EXPECT_TRUE(info(kA).phase.isLive());  // retried: the count was forgotten
}

TEST_F(ScreenManagerTest, StartThatFinishesAfterStopAllLeavesNoScreen) {
  connect(kA);
  connect(kB);
  backend_->hold = true;
  manager_->reconcile();
  queue_->runPending();
  ASSERT_EQ(backend_->held.size(), 1u);  // kA's start
  bool stopped = false;
  // The start of kA cannot be called back, so stopAll() has to deal with a display that appears
  // only afterwards.
  manager_->stopAll([&] { stopped = true; });
  backend_->hold = false;
  backend_->releaseAll();
  queue_->runPending();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(manager_->infos().empty());
  EXPECT_TRUE(backend_->extended.empty());  // the late display was stopped, kB never started
  const Strings calls = backend_->takeCalls();
  // The stop must come last: a stop sent only before the display existed would leave it behind.
  EXPECT_EQ(calls.back(), "stop " + kA);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("start"); }),
            1);
}

TEST_F(ScreenManagerTest, StartThatFinishesAfterARestartGivesOneScreen) {
  connect(kA);
  backend_->hold = true;
  manager_->reconcile();
  queue_->runPending();
  manager_->restartAll();
  backend_->hold = false;
  backend_->releaseAll();
  queue_->runPending();
  EXPECT_TRUE(info(kA).phase.isLive());
  EXPECT_EQ(backend_->extended.count(kA), 1u);
  // The info and the backend must agree on the place, so the result of the overtaken start must
  // not stay in the info.
  EXPECT_EQ(info(kA).desktop, backend_->extended[kA]);
}

TEST_F(ScreenManagerTest, MoveThatFinishesAfterARestartChangesNothing) {
  connect(kA);
  reconcile();
  backend_->hold = true;
  manager_->setOrientation(kA, ScreenOrientation::portrait);
  queue_->runPending();  // the pass waits for the old screen's stop
  manager_->move(kA, {0, 900});
  // In order: the stop of the old screen, then the move. They are released one by one below to fix
  // which answer comes first.
  ASSERT_EQ(backend_->held.size(), 2u);
  // Cleared before the release, so that the new screen's start is answered at once and not queued
  // behind the move.
  backend_->hold = false;
  backend_->releaseOne();  // the restart goes on and the new screen is live
  EXPECT_EQ(info(kA).orientation, ScreenOrientation::portrait);
  backend_->releaseOne();  // then the old screen's move answers
  queue_->runPending();
  // If the late answer were accepted, the new screen would be shown, and its origin saved, at 0,
  // 900.
  EXPECT_EQ(info(kA).desktop, (ScreenRect{1440, 0, 1024, 1366}));
  EXPECT_EQ(info(kA).notice, std::nullopt);
  EXPECT_EQ(savedOrigin(kA), (ScreenOrigin{1440, 0}));
}

TEST_F(ScreenManagerTest, StreamFailureOfAScreenRestartedMeanwhileDoesNotTouchTheNewScreen) {
  connect(kA);
  reconcile();
  backend_->hold = true;
  manager_->setOrientation(kA, ScreenOrientation::portrait);
  queue_->runPending();  // the pass waits for the stop of the old screen
  manager_->streamFailed(kA, "old stream ended");
  queue_->runPending();  // the failure's task waits for its stop too
  backend_->hold = false;
  backend_->releaseAll();
  queue_->runPending();
  EXPECT_TRUE(info(kA).phase.isLive());
  EXPECT_EQ(info(kA).orientation, ScreenOrientation::portrait);
  // Goes past the three-second delay, so a retry wrongly scheduled for the old stream would show.
  queue_->advance(5);
  EXPECT_TRUE(info(kA).phase.isLive());

  // Reported for the old screen but only handled after the restart: ignored.
  manager_->streamFailed(kA, "late");
  manager_->restartAll();
  queue_->runPending();
  EXPECT_TRUE(info(kA).phase.isLive());
}

TEST_F(ScreenManagerTest, StreamFailureForAStoppedScreenChangesNothing) {
  connect(kA);
  reconcile();
  backend_->hold = true;
  // The device is dismissed, not just dropped, so its screen is being stopped when the failure
  // arrives. That failure must not bring the entry back.
  disconnect(kA);
  manager_->deviceDeparted(kA, false);
  queue_->runPending();  // the pass waits for the stop
  manager_->streamFailed(kA, "gone");
  queue_->runPending();
  backend_->hold = false;
  backend_->releaseAll();
  queue_->runPending();
  EXPECT_FALSE(has(kA));
  // The retry delay runs out here too, and no screen may come from it.
  queue_->advance(5);
  EXPECT_FALSE(has(kA));
}

}  // namespace
}  // namespace mirava
