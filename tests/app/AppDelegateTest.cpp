// The delegate's rules over fakes, with a manual main queue and its fake clock:
// launch and wiring, the display-session lifecycle, the browser viewer service
// and the window state it builds.

#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include "app/ShellFakes.h"
#include "services/ManualMain.h"
#include "window/MemoryDefaultsScope.h"

namespace mirava {
namespace {

using test::CallLog;
using test::FakeCapture;
using test::FakeDesktop;
using test::FakeSession;
using test::FakeViewerServer;
using test::FakeWindow;
using Action = ConnectionViewValues::Action;

// The screen key is set equal to the id, so a test that stores a ScreenInfo under "A" in
// session->screens has it matched with device("A"). The name follows the id too: "A" gives "iPad
// A".
NativeServer::ConnectedDevice device(const std::string& id, ConnectionMode mode = ConnectionMode::lan) {
  NativeServer::ConnectedDevice d;
  d.id = id;
  d.name = "iPad " + id;
  d.mode = mode;
  d.screen = id;
  return d;
}

// A screen without a desktop rectangle is the default. The tests use that for screens that have no
// place in the desktop layout and so must not get a side or a size.
ScreenInfo screen(const std::string& key, ScreenPhase phase, std::optional<ScreenRect> desktop = std::nullopt) {
  ScreenInfo info;
  info.key = key;
  info.phase = phase;
  info.desktop = desktop;
  return info;
}

// One opaque pixel is enough: the tests only ask whether an Image holds something, and a default
// Image() holds nothing. That difference is what separates a made QR code from a failed one.
Image picture() { return Image(std::make_shared<Bitmap>(Bitmap{1, 1, {0xFF000000u}})); }

// Holds the fakes that a delegate is built from and the lists its service closures write to. Time
// and deferred work stand still until a test calls runPending() or advance(), and a session start,
// stop or restart stays open until the test finishes it, so each state in between can be examined.
// Tests build on make(), starting() or running(), depending on how far the session should have
// got.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is static and a launch with --no-virtual-display turns it on, so it would carry
    // over into later tests. It is cleared on both sides of each test.
    DisplayCapability::simulateUnavailable = false;
    session = std::make_shared<FakeSession>(log);
    desktop = std::make_shared<FakeDesktop>();
    window = std::make_shared<FakeWindow>();
    // The store reads the same fake clock as the main queue, so advancing the queue also ages a
    // browser's last poll and can end its visit.
    store = std::make_shared<FrameStore>(main.queue().clock());
  }
  void TearDown() override {
    DisplayCapability::simulateUnavailable = false;
    // Unfinished tasks hold the delegate, as running ones do.
    session->startDone = {};
    session->stopDone = {};
    session->restartDone = {};
  }

  // The fakes are shared with the delegate, so a test can still steer and read them after the
  // parts are moved away. The closures capture the fixture and read its flags when called, so
  // setting qrFails or serverStartError after make() still takes effect. A test may call this
  // several times; the new delegate gets the same fakes.
  std::shared_ptr<AppDelegate> make() {
    AppDelegate::Parts parts;
    parts.session = session;
    parts.desktop = desktop;
    parts.window = window;
    parts.store = store;
    parts.now = main.queue().clock();
    parts.services.makeViewerServer = [this](std::shared_ptr<FrameStore>) -> ShellServices::ViewerServerResult {
      // Counted before the error check, so an attempt that yields no server is included.
      ++serversMade;
      if (serverMakeError) return *serverMakeError;
      auto server = std::make_unique<FakeViewerServer>(log);
      server->startError = serverStartError;
      // The delegate takes ownership through the unique_ptr. This raw pointer may be used only
      // while the delegate still holds the server, and it is replaced when the next one is made.
      lastServer = server.get();
      return std::unique_ptr<ViewerServerPort>(std::move(server));
    };
    parts.services.makeCapture = [this](std::shared_ptr<FrameStore>) {
      auto made = std::make_unique<FakeCapture>();
      // Not owned here. It stays null until the delegate asks for a capture, which is itself
      // checked by a test that runs without a viewer server.
      capture = made.get();
      return std::unique_ptr<CapturePort>(std::move(made));
    };
    parts.services.makeQRCode = [this](const std::string& text) {
      // Recorded before the outcome is decided, so failed attempts appear in qrTexts as well and a
      // test can count retries.
      qrTexts.push_back(text);
      return qrFails ? Image() : picture();
    };
    parts.services.report = [this](auto permission, auto connection, auto display, auto) {
      reports.push_back({permission, connection, display});
    };
    // Written to the same log as the session's calls, which is what lets a test compare the order
    // of steps across components.
    parts.services.startReporter = [this] { log->add("startReporter"); };
    parts.services.startUpdater = [this] { log->add("startUpdater"); };
    parts.services.log = [this](const std::string& line) { logged.push_back(line); };
    parts.services.trace = [this](const std::string& line) { traced.push_back(line); };
    parts.services.carryOut = [this](const Action& action) { passedOn.push_back(action); };
    return AppDelegate::make(std::move(parts));
  }

  // A launched delegate whose session start is under way for one connected iPad.
  std::shared_ptr<AppDelegate> starting() {
    // Launches with no iPad, then connects one and refreshes. The refresh only schedules the
    // start; runPending() carries it out, and the fake leaves it unfinished, so the delegate is
    // busy on return. EXPECT is used because ASSERT macros need a function that returns void.
    auto delegate = make();
    delegate->launch({});
    session->connected = {device("A")};
    delegate->refreshUI();
    main.queue().runPending();
    EXPECT_TRUE(delegate->busy());
    return delegate;
  }
  // The same with the session running.
  std::shared_ptr<AppDelegate> running() {
    auto delegate = starting();
    // finishStart() without an argument reports success; with a text it reports a failed start
    // carrying that message.
    session->finishStart();
    EXPECT_TRUE(delegate->running());
    return delegate;
  }

  // Gives what the window was last handed, not the delegate's present values. It needs at least
  // one earlier update, which launch() provides, and a change made since then shows only after
  // another refresh.
  const ConnectionViewValues::State& state() { return *window->state; }

  struct Report {
    MacReportProtocol::Permission permission;
    MacReportProtocol::Connection connection;
    MacReportProtocol::Display display;
  };

  // Declared first and so destroyed last, after the store that was built on its clock.
  test::ManualMain main;
  // Tests write the language and connection mode here. Many others compare English texts, so such
  // settings must stay within one test.
  test::MemoryDefaultsScope defaults;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeSession> session;
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FrameStore> store;
  FakeViewerServer* lastServer = nullptr;
  FakeCapture* capture = nullptr;
  int serversMade = 0;
  std::optional<std::string> serverMakeError;
  std::optional<std::string> serverStartError;
  bool qrFails = false;
  std::vector<std::string> qrTexts;
  std::vector<Report> reports;
  std::vector<std::string> logged;
  std::vector<std::string> traced;
  std::vector<Action> passedOn;
};

// ---- Launch, wiring and termination ----

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndTicksEverySecond) {
  auto delegate = make();
  delegate->launch({});
  // Stops the test before the indexing below if fewer than three calls were logged.
  ASSERT_GE(log->calls.size(), 3u);
  EXPECT_EQ(log->calls[0], "startReporter");
  EXPECT_EQ(log->calls[1], "startUpdater");
  EXPECT_EQ(log->calls[2], "startNative");
  EXPECT_EQ(session->permission, std::optional<bool>(true));
  EXPECT_EQ(window->updates, 1);
  EXPECT_FALSE(DisplayCapability::simulateUnavailable);

  // Launch itself makes one update and each of the three ticks adds one, hence 4.
  main.queue().advance(3.0);
  EXPECT_EQ(window->updates, 4);
}

TEST_F(AppDelegateTest, NoVirtualDisplaySwitchMakesEveryIPadMirror) {
  auto delegate = make();
  delegate->launch({"mirava", "--no-virtual-display"});
  EXPECT_TRUE(DisplayCapability::simulateUnavailable);
  EXPECT_FALSE(DisplayCapability::available());
}

TEST_F(AppDelegateTest, NativeServerFailuresShowInTheStatusLine) {
  session->nativeStartError = "Address already in use";
  auto delegate = make();
  delegate->launch({});
  EXPECT_EQ(state().status, "App connection service failed: Address already in use");

  session->events.nativeError("listener lost");
  EXPECT_EQ(delegate->statusMessage(), "App connection service failed: listener lost");
  // The event changes the delegate's message at once, as the check above shows. The window state
  // is compared only after a refresh has passed the message on.
  delegate->refreshUI();
  EXPECT_EQ(state().status, "App connection service failed: listener lost");

  defaults.store().set("appLanguage", "zh-Hans");
  session->events.nativeError("x");
  EXPECT_EQ(delegate->statusMessage(), "iPad App 连接服务未能启动：x");
}

TEST_F(AppDelegateTest, ListenerThatStartsLateClearsOnlyItsOwnFailure) {
  session->nativeStartError = "Address already in use";
  auto delegate = make();
  delegate->launch({});
  // Five ticks go by without clearing the message: time alone does not end this failure, only the
  // listening event does.
  main.queue().advance(5);
  EXPECT_EQ(state().status, "App connection service failed: Address already in use") << "shown until it listens";
  session->events.nativeListening();
  main.queue().runPending();
  EXPECT_EQ(delegate->statusMessage(), "");
  EXPECT_EQ(state().status, "");

  // A capture failure shown meanwhile stays.
  session->connected = {device("A")};
  delegate->refreshUI();
  main.queue().runPending();
  // Replaces the empty status with a failure from another source. The second listening event must
  // tell the two apart and leave this one alone.
  session->finishStart("capture failed");
  session->events.nativeListening();
  main.queue().runPending();
  EXPECT_EQ(delegate->statusMessage(), "capture failed");
}

TEST_F(AppDelegateTest, AddressChangeBroadcastsHostInformationOnce) {
  auto delegate = make();
  delegate->launch({});
  // Two ticks with unchanged addresses: the list seen at launch is the baseline and is not itself
  // broadcast as a change.
  main.queue().advance(2.0);
  EXPECT_EQ(log->count("broadcastHostInfo"), 0);

  desktop->addresses = {"10.0.0.5", "192.168.1.20"};
  main.queue().advance(1.0);
  EXPECT_EQ(log->count("broadcastHostInfo"), 1);
  main.queue().advance(2.0);
  EXPECT_EQ(log->count("broadcastHostInfo"), 1);

  // The comparison respects order, so a mere swap counts as a change and raises the count from 1
  // to 2.
  desktop->addresses = {"192.168.1.20", "10.0.0.5"};  // same addresses, other order
  main.queue().advance(1.0);
  EXPECT_EQ(log->count("broadcastHostInfo"), 2);
}

TEST_F(AppDelegateTest, CallbacksReachTheirComponentsAndHoldTheDelegateWeakly) {
  auto delegate = make();
  delegate->launch({});
  // A copy of the callbacks, used again after the delegate is released. If one of them held the
  // delegate strongly, the reset below would not destroy it and the late calls would still reach
  // the components.
  auto events = session->events;

  events.keyframeNeeded(std::string("A"));
  events.keyframeNeeded(std::nullopt);
  EXPECT_TRUE(session->keyframeRequests.empty()) << "moved to the main queue first";
  events.uncongested("B");
  main.queue().runPending();
  ASSERT_EQ(session->keyframeRequests.size(), 2u);
  EXPECT_EQ(session->keyframeRequests[0], std::optional<std::string>("A"));
  EXPECT_EQ(session->keyframeRequests[1], std::nullopt);
  EXPECT_EQ(log->count("encodeLatestIfPending B"), 1);

  // Unlike the key frame requests above, this event and the viewport change are checked without
  // running the queue: they take effect during the call.
  events.deviceDeparted("A", true);
  EXPECT_EQ(log->count("deviceDeparted A dropped"), 1);
  events.zoomViewportsChanged({{"A", *ZoomViewport::make(0, 0, 5000, 5000)}});
  EXPECT_EQ(window->viewports.size(), 1u);
  int updates = window->updates;
  // The queue may already hold other work such as the repeating tick, so the test compares with a
  // baseline and not with zero.
  auto queued = main.queue().pendingCount();
  // Changes of the components are refreshed once on the main queue, however many came.
  for (int i = 0; i < 50; ++i) {
    // Fifty rounds of two events make 100 requests, which must add a single task to the queue.
    events.nativeChanged();
    events.screensChanged();
  }
  EXPECT_EQ(window->updates, updates) << "the refresh waits for the main queue";
  EXPECT_EQ(main.queue().pendingCount(), queued + 1);
  main.queue().runPending();
  EXPECT_EQ(window->updates, updates + 1);
  // The event queues a refresh, but the direct refreshUI() that follows already covers it. The
  // queued task then finds nothing to do, so the total is updates + 2 and not + 3.
  events.nativeChanged();
  delegate->refreshUI();
  main.queue().runPending();
  EXPECT_EQ(window->updates, updates + 2) << "a refresh in between serves the request";
  // The session gets the full key, while the trace line carries just its first eight characters:
  // "0123456789abcdef" becomes "01234567".
  events.streamFailure("0123456789abcdef", "capture ended");
  EXPECT_EQ(log->count("streamFailed 0123456789abcdef capture ended"), 1);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0], "Mirava screen 01234567 stopped: capture ended");

  // Once the delegate is gone, nothing reaches the components, but the trace is still written.
  main.queue().advance(1.0);
  delegate.reset();
  auto calls = log->calls.size();
  updates = window->updates;
  events.keyframeNeeded(std::nullopt);
  events.deviceDeparted("A", false);
  events.nativeChanged();
  events.deviceRefused(RejectionCode::full, "X");
  events.streamFailure("ffffffff00", "gone");
  // Also covers the repeating timer: three seconds would have given three more updates if it still
  // reached a delegate.
  main.queue().advance(3.0);
  EXPECT_EQ(log->calls.size(), calls);
  EXPECT_EQ(window->updates, updates);
  EXPECT_EQ(session->keyframeRequests.size(), 2u);
  EXPECT_EQ(traced.back(), "Mirava screen ffffffff stopped: gone");
}

TEST_F(AppDelegateTest, FloodedServerCallbacksCostTheMainThreadLittle) {
  auto delegate = make();
  delegate->launch({});
  main.queue().runPending();
  auto events = session->events;
  auto queued = main.queue().pendingCount();
  // A key frame or held picture answers every request made before it.
  for (int i = 0; i < 100; ++i) {
    events.keyframeNeeded(std::string("A"));
    events.uncongested("B");
    events.keyframeNeeded(std::nullopt);
  }
  EXPECT_EQ(main.queue().pendingCount(), queued + 1);
  main.queue().runPending();
  EXPECT_EQ(session->keyframeRequests, (std::vector<std::optional<std::string>>{"A", std::nullopt}));
  EXPECT_EQ(log->count("encodeLatestIfPending B"), 1);

  // Each snapshot is reported, the capture-access check runs at most once a second.
  auto checks = desktop->accessChecks;
  auto reported = reports.size();
  // The clock does not move in this loop, so the result of the earlier access check is reused,
  // while none of the 100 reports is dropped or merged.
  for (int i = 0; i < 100; ++i) events.reportSnapshot(MacReportProtocol::Connection::wifi, i % 2 == 0, {});
  EXPECT_EQ(reports.size(), reported + 100);
  EXPECT_EQ(desktop->accessChecks, checks);
  main.queue().advance(1.0);
  events.reportSnapshot(MacReportProtocol::Connection::wifi, true, {});
  EXPECT_LE(desktop->accessChecks, checks + 2) << "the tick's refresh and at most one more";

  // Refreshes the server asks for read the monitors and check capture access
  // at most once a second; the shell's own (after an action, a screen change,
  // the timer) read afresh.
  main.queue().runPending();
  auto reads = desktop->layoutReads;
  checks = desktop->accessChecks;
  // Running the queue after each event defeats the merging of requests, so 100 refreshes really
  // happen. Time stands still, and the limit on layout reads and access checks is what keeps the
  // cost down to at most one of each.
  for (int i = 0; i < 100; ++i) {
    events.nativeChanged();
    main.queue().runPending();
  }
  EXPECT_LE(desktop->layoutReads, reads + 1);
  EXPECT_LE(desktop->accessChecks, checks + 1) << "checks for 100 deliveries";
  // A monitor is added while a recently read layout could still be reused. The direct refresh must
  // show it at once, which proves that it does not take the reused layout.
  desktop->displays.push_back({200, "HDMI-1", {1920, 0, 1280, 1024}});
  checks = desktop->accessChecks;
  delegate->refreshUI();
  ASSERT_EQ(state().externalDisplays.size(), 1u) << "a refresh of the shell's own reads the layout afresh";
  EXPECT_EQ(desktop->accessChecks, checks + 1) << "and checks capture access afresh";
  desktop->displays.pop_back();
  main.queue().advance(1.0);
  EXPECT_TRUE(state().externalDisplays.empty()) << "so does the timer's refresh";
}

TEST_F(AppDelegateTest, RefusalCalloutsLastSixtySecondsFromTheLatest) {
  auto delegate = make();
  delegate->launch({});
  session->events.deviceRefused(RejectionCode::full, "Kitchen iPad");
  EXPECT_EQ(state().status,
            "Declined “Kitchen iPad”: this computer already remembers 3 iPads. Remove one in Settings → Remembered devices.");
  // The second refusal comes at 30 s and starts its own sixty seconds, so the callout lasts
  // through 90 s and is gone at 91 s. Counted from the first refusal it would have ended by 61 s.
  main.queue().advance(30);
  session->events.deviceRefused(RejectionCode::blocked, "Old iPad");
  EXPECT_EQ(state().status,
            "Declined “Old iPad”: it is on the blocked list. Unblock it in Settings → Remembered devices.");
  main.queue().advance(60);  // the expiry instant itself still shows it
  EXPECT_TRUE(delegate->callout());
  EXPECT_NE(state().status, "");
  main.queue().advance(1);
  EXPECT_FALSE(delegate->callout());
  EXPECT_EQ(state().status, "");
}

TEST_F(AppDelegateTest, TerminationStopsScreensBeforeTheNativeServer) {
  auto delegate = running();
  // Gives termination a viewer server to stop as well. That server stops at once, while the native
  // server must wait for the session's stop to finish.
  delegate->startBrowserService();
  bool done = false;
  delegate->terminate([&] { done = true; });
  EXPECT_EQ(log->count("server.stop"), 1);
  EXPECT_EQ(log->count("stopNative"), 0) << "the native server waits for the screens";
  EXPECT_FALSE(done);
  session->finishStop();
  EXPECT_TRUE(done);
  auto stop = std::find(log->calls.begin(), log->calls.end(), "stop");
  auto stopNative = std::find(log->calls.begin(), log->calls.end(), "stopNative");
  EXPECT_LT(stop, stopNative);

  // No tick, no refresh-driven start after the end.
  int updates = window->updates;
  // An iPad is still connected here, so a tick that survived termination would have a reason to
  // bring the session back.
  main.queue().advance(5);
  EXPECT_EQ(window->updates, updates);
  bool again = false;
  // A repeated call answers straight away and does not stop the session a second time, so a caller
  // waiting on the callback is not left hanging.
  delegate->terminate([&] { again = true; });
  EXPECT_TRUE(again);
  EXPECT_EQ(log->count("stop"), 1);
}

// ---- Display-session lifecycle ----

TEST_F(AppDelegateTest, FirstIPadStartsTheSessionWithoutDelay) {
  auto delegate = make();
  delegate->launch({});
  // Puts an old message in place so that the empty status checked below shows that starting a
  // session clears it.
  session->events.nativeError("old failure");
  session->connected = {device("A")};
  delegate->refreshUI();
  EXPECT_TRUE(delegate->resuming());
  // Although there is no delay, the refresh itself does not start anything; the attempt runs as a
  // separate task on the main queue.
  EXPECT_EQ(log->count("start"), 0);
  main.queue().runPending();
  EXPECT_EQ(log->count("start"), 1);
  EXPECT_TRUE(delegate->busy());
  EXPECT_EQ(delegate->statusMessage(), "");
  EXPECT_TRUE(state().busy);

  // Separates the moment the start was asked for (0) from the moment it finished (0.5).
  // startedAt() must give the later one.
  main.queue().advance(0.5);
  session->finishStart();
  EXPECT_TRUE(delegate->running());
  EXPECT_FALSE(delegate->busy());
  EXPECT_FALSE(delegate->resuming());
  EXPECT_DOUBLE_EQ(delegate->startedAt(), 0.5);
  EXPECT_TRUE(state().running);
  EXPECT_EQ(state().displayMode, DisplayMode::extended);

  // While running, every refresh asks for a reconcile pass.
  int passes = log->count("reconcile");
  main.queue().advance(2.0);
  EXPECT_EQ(log->count("reconcile"), passes + 2);
}

TEST_F(AppDelegateTest, NothingStartsWithoutCaptureAccessUntilItIsGranted) {
  desktop->access = false;
  auto delegate = make();
  delegate->launch({});
  session->connected = {device("A")};
  main.queue().advance(3.0);
  EXPECT_EQ(log->count("start"), 0);
  EXPECT_FALSE(delegate->resuming());

  desktop->access = true;
  // This tick sees the access and schedules an attempt; runPending() then carries out an attempt
  // that the tick has only just queued.
  main.queue().advance(1.0);
  main.queue().runPending();
  EXPECT_EQ(log->count("start"), 1);
}

TEST_F(AppDelegateTest, FailedStartRetriesEveryFiveSecondsWhileAnIPadStays) {
  auto delegate = starting();
  session->finishStart("Enable screen recording for Mirava on this desktop, then reopen the app.");
  EXPECT_TRUE(delegate->captureFailed());
  EXPECT_TRUE(delegate->resuming());
  EXPECT_FALSE(delegate->busy());
  EXPECT_EQ(state().status, "Enable screen recording for Mirava on this desktop, then reopen the app.");
  EXPECT_EQ(reports.back().display, MacReportProtocol::Display::error);

  // The retry is due five seconds after the failure. Ticks at 1 to 4 s see a connected iPad and a
  // stopped session, yet must not add an attempt of their own, so the second start comes at 5.0 s
  // exactly.
  main.queue().advance(4.9);
  EXPECT_EQ(log->count("start"), 1) << "ticks do not schedule while a retry is pending";
  main.queue().advance(0.1);
  EXPECT_EQ(log->count("start"), 2);
  session->finishStart("again");

  // The retry already pending is not cancelled here. It comes due, finds no iPad and ends without
  // scheduling another.
  session->connected.clear();
  main.queue().advance(5.0);
  EXPECT_EQ(log->count("start"), 2) << "no iPad left: the retries end quietly";
  EXPECT_FALSE(delegate->resuming());
}

TEST_F(AppDelegateTest, SessionKeepsRunningThroughTheGracePeriodThenStops) {
  auto delegate = running();
  session->screens = {{"A", screen("A", ScreenPhase::live())}};
  session->connected.clear();
  // No iPad is connected any more, but a screen marked as reconnecting still counts as a reason to
  // keep the session. Only when the screen goes too does the delegate stop.
  session->screens["A"].reconnecting = true;
  main.queue().advance(3.0);
  EXPECT_EQ(log->count("stop"), 0);
  EXPECT_TRUE(delegate->running());

  session->screens.clear();
  delegate->refreshUI();
  // The delegate counts as busy as soon as the stop is decided, before the queue runs it. That
  // keeps a refresh in between from asking for a second stop.
  EXPECT_TRUE(delegate->busy());
  main.queue().runPending();
  EXPECT_EQ(log->count("stop"), 1);
  main.queue().advance(1.0);
  EXPECT_EQ(log->count("stop"), 1) << "a refresh during the stop does not stop again";
  session->finishStop();
  EXPECT_FALSE(delegate->running());
  EXPECT_FALSE(delegate->busy());
  EXPECT_EQ(state().displayMode, DisplayMode::idle);
}

TEST_F(AppDelegateTest, RevokedAccessStopsTheSessionAndAPendingAttemptGivesUp) {
  auto delegate = running();
  desktop->access = false;
  delegate->refreshUI();
  main.queue().runPending();
  EXPECT_EQ(log->count("stop"), 1) << "stopped although an iPad is connected";
  session->finishStop();
  EXPECT_FALSE(delegate->running());

  // Asks for an attempt directly, with access still missing. The attempt must check access itself
  // and give up: the count stays at 1, the start made by running(), and nothing remains scheduled.
  delegate->scheduleResume(0);
  main.queue().runPending();
  EXPECT_EQ(log->count("start"), 1);
  EXPECT_FALSE(delegate->resuming());

  desktop->access = true;  // granted again: the next refresh starts
  main.queue().advance(1.0);
  main.queue().runPending();
  EXPECT_EQ(log->count("start"), 2);
}

TEST_F(AppDelegateTest, AttemptDueWhileBusyIsPostponedUntilTheStartEnds) {
  auto delegate = starting();
  // The wake schedules an attempt for 2 s later. At 2 s and again at 4 s the start is still open,
  // so the attempt is put off and not dropped or run alongside it. Once the start has ended, the
  // attempt finds a running session and ends without a second start.
  delegate->systemWoke();
  main.queue().advance(2.0);
  EXPECT_TRUE(delegate->resuming());
  main.queue().advance(2.0);
  EXPECT_TRUE(delegate->resuming());
  EXPECT_EQ(log->count("start"), 1);
  session->finishStart();
  main.queue().advance(2.0);
  EXPECT_FALSE(delegate->resuming());
  EXPECT_EQ(log->count("start"), 1);
}

TEST_F(AppDelegateTest, WakeBurstGivesOneAttemptTwoSecondsAfterTheLast) {
  desktop->access = false;  // refreshes schedule nothing by themselves
  auto delegate = make();
  delegate->launch({});
  session->connected = {device("A")};
  // Wakes come at 0, 0.5 and 1.0 s, and each replaces the attempt before it, so one is due at 3.0
  // s. The check at 2.9 s also covers the tick at 2.0 s: access is back by then, but a pending
  // attempt keeps that tick from starting sooner.
  delegate->systemWoke();
  main.queue().advance(0.5);
  delegate->systemWoke();
  main.queue().advance(0.5);
  delegate->systemWoke();
  desktop->access = true;
  main.queue().advance(1.9);
  EXPECT_EQ(log->count("start"), 0);
  main.queue().advance(0.1);
  EXPECT_EQ(log->count("start"), 1);
}

TEST_F(AppDelegateTest, WakeWhileRunningRestartsEveryScreen) {
  auto delegate = running();
  delegate->systemWoke();
  EXPECT_EQ(log->count("restartAll"), 1);
  EXPECT_TRUE(delegate->running());
  int updates = window->updates;
  // The restart has been left open until now. Its completion must bring the window up to date by
  // itself, without waiting for a tick.
  session->restartDone();
  EXPECT_EQ(window->updates, updates + 1);
}

TEST_F(AppDelegateTest, DisplayChangeStormReachesTheScreenManagerOnce) {
  auto delegate = make();
  delegate->launch({});
  // Ten changes 0.03 s apart span 0.27 s, and each one starts the wait anew. The call therefore
  // comes between 0.39 and 0.41 s after the last change. Counted from the first change it would
  // have come 0.13 s after the last.
  for (int i = 0; i < 10; ++i) {
    if (i > 0) main.queue().advance(0.03);
    delegate->displayConfigurationChanged();
  }
  main.queue().advance(0.39);
  EXPECT_EQ(log->count("systemLayoutChanged"), 0);
  main.queue().advance(0.02);
  EXPECT_EQ(log->count("systemLayoutChanged"), 1);
  main.queue().advance(2.0);
  EXPECT_EQ(log->count("systemLayoutChanged"), 1);
}

TEST_F(AppDelegateTest, NoFramesWarningCountsFromEachSessionStart) {
  const std::string warning = "No display frames yet. Check screen recording access in Settings.";
  auto delegate = running();
  // The session started at 0, so the tick at 5 s is exactly on the limit and stays silent; the one
  // at 6 s shows the warning.
  main.queue().advance(5.0);
  EXPECT_NE(state().status, warning) << "not before more than 5 s";
  main.queue().advance(1.0);
  EXPECT_EQ(state().status, warning);
  session->frames = 40;
  main.queue().advance(1.0);
  EXPECT_EQ(state().status, "");

  // Stop, then a second session that captures nothing.
  session->connected.clear();
  delegate->refreshUI();
  main.queue().runPending();
  session->finishStop();
  // The second session starts at 7 s on the clock. The warning is expected again at 13 s, although
  // frames arrived in the first session, so what that one delivered must not count for this one.
  session->connected = {device("A")};
  delegate->refreshUI();
  main.queue().runPending();
  session->finishStart();
  main.queue().advance(6.0);
  EXPECT_EQ(state().status, warning);

  desktop->access = false;
  delegate->refreshUI();
  EXPECT_NE(state().status, warning);
}

// ---- Browser viewer service ----

TEST_F(AppDelegateTest, ViewerServiceShowsItsAddressOnceReadyAndOnlyOnce) {
  auto delegate = make();
  delegate->launch({});
  delegate->handle(Action::browserPreview());
  // Choosing the service again while it is running keeps the existing server, so no second one is
  // made or started.
  delegate->handle(Action::browserPreview());
  EXPECT_EQ(serversMade, 1);
  EXPECT_EQ(log->count("server.start"), 1);
  EXPECT_EQ(state().address, "");

  // The port is known only once the server listens. The test sets it first, because the delegate
  // reads it to build the address when onReady() arrives.
  lastServer->listening = 50123;
  lastServer->onReady();
  EXPECT_EQ(state().address, "http://192.168.1.20:50123/?token=aaaa");
  EXPECT_TRUE(state().qrImage);
  main.queue().advance(3.0);
  EXPECT_EQ(std::count(qrTexts.begin(), qrTexts.end(), "http://192.168.1.20:50123/?token=aaaa"), 1);

  // Disconnecting changes the token from "aaaa" to "aaaab", which makes the old address out of
  // date. Both the address and the QR code must follow in the same step.
  delegate->handle(Action::disconnectBrowser());
  EXPECT_EQ(log->count("server.disconnectViewers"), 1);
  EXPECT_EQ(state().address, "http://192.168.1.20:50123/?token=aaaab");
  EXPECT_EQ(qrTexts.back(), "http://192.168.1.20:50123/?token=aaaab");

  desktop->addresses = {"10.1.1.1"};
  main.queue().advance(1.0);
  EXPECT_EQ(state().address, "http://10.1.1.1:50123/?token=aaaab");
  desktop->addresses.clear();
  main.queue().advance(1.0);
  EXPECT_EQ(state().address, "");
  EXPECT_FALSE(state().qrImage);

  // The address stays visible without capture access, but the window is not given the QR code. The
  // delegate keeps the image itself, so the two checks below differ on purpose.
  desktop->access = false;
  desktop->addresses = {"10.1.1.1"};
  main.queue().advance(1.0);
  EXPECT_EQ(state().address, "http://10.1.1.1:50123/?token=aaaab");
  EXPECT_FALSE(state().qrImage) << "hidden without capture access";
  EXPECT_TRUE(delegate->qrImage());
}

TEST_F(AppDelegateTest, QRImageThatFailedIsMadeAgain) {
  qrFails = true;
  auto delegate = make();
  delegate->launch({});
  delegate->startBrowserService();
  lastServer->listening = 4000;
  lastServer->onReady();
  EXPECT_FALSE(delegate->qrImage());
  EXPECT_FALSE(state().setupQRImage);
  qrFails = false;
  // A failed image is not kept as the result for its text; the next tick tries again. Once both
  // the viewer and the setup code exist, further ticks make no more calls.
  main.queue().advance(1.0);
  EXPECT_TRUE(delegate->qrImage());
  EXPECT_TRUE(state().setupQRImage);
  auto made = qrTexts.size();
  main.queue().advance(2.0);
  EXPECT_EQ(qrTexts.size(), made);
}

TEST_F(AppDelegateTest, ViewerFailuresTearTheServiceDownUntilChosenAgain) {
  // The cases fail at three different stages: no server can be made, the server is made but its
  // start fails, or it fails after it was ready. All must end in the same state and allow the
  // service to be chosen again.
  struct Case {
    const char* name;
    std::optional<std::string> makeError;
    std::optional<std::string> startError;
    bool laterError;
  };
  const Case cases[] = {
      {"page missing", std::string("The viewer page is missing."), std::nullopt, false},
      {"listener not made", std::nullopt, std::string("Address in use"), false},
      {"listener failed later", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverMakeError = c.makeError;
    serverStartError = c.startError;
    logged.clear();
    auto delegate = make();
    delegate->launch({});
    delegate->handle(Action::browserPreview());
    if (c.laterError) {
      lastServer->listening = 4000;
      lastServer->onReady();
      // Counts as a poll and opens a visit, so the refresh gives the capture a target. Without
      // one, the check below that the failure clears the selection would prove nothing.
      store->snapshot(true);
      delegate->refreshUI();
      ASSERT_TRUE(capture && capture->selections.back());
      lastServer->onError("network down");
    }
    EXPECT_TRUE(delegate->browserServiceFailed());
    EXPECT_FALSE(delegate->hasViewerServer());
    EXPECT_FALSE(delegate->viewerURL());
    EXPECT_TRUE(state().browserServiceFailed);
    ASSERT_EQ(logged.size(), 1u);
    // rfind with position 0 tests for a prefix: it can match only at the start of the line.
    EXPECT_EQ(logged[0].rfind("Mirava browser service failed: ", 0), 0u);
    if (c.laterError) {
      EXPECT_EQ(capture->selections.back(), std::nullopt);
      EXPECT_FALSE(delegate->browserVisit());
    }
    main.queue().runPending();  // the retired server goes

    serverMakeError.reset();
    serverStartError.reset();
    delegate->handle(Action::browserPreview());
    EXPECT_FALSE(delegate->browserServiceFailed());
    EXPECT_TRUE(delegate->hasViewerServer());
    // An empty callback is accepted here. Finishing the stop ends this delegate's work before the
    // next case builds another one on the same fakes.
    delegate->terminate({});
    session->finishStop();
    log->calls.clear();
  }
}

TEST_F(AppDelegateTest, CaptureRunsExactlyWhileABrowserWatchesWithAccess) {
  auto delegate = make();
  delegate->launch({});
  delegate->startBrowserService();
  lastServer->listening = 4000;
  lastServer->onReady();
  ASSERT_TRUE(capture);
  // A running service alone does not capture; the selection stays empty until a browser polls.
  EXPECT_EQ(capture->selections.back(), std::nullopt);
  EXPECT_FALSE(state().browserVisit);

  store->snapshot(true);  // a browser polls
  delegate->refreshUI();
  BrowserCapture::Target expected{*store->activeVisit(), 100, StreamResolution::hd};
  EXPECT_EQ(capture->selections.back(), std::optional(expected));
  EXPECT_EQ(state().browserVisit, std::optional<int>(static_cast<int>(expected.visit)));
  EXPECT_EQ(reports.back().connection, MacReportProtocol::Connection::wifi);

  // Losing access clears the target without ending the visit. When access returns, the very same
  // target is expected again, with the same visit number.
  desktop->access = false;
  delegate->refreshUI();
  EXPECT_EQ(capture->selections.back(), std::nullopt);
  desktop->access = true;
  delegate->refreshUI();
  EXPECT_EQ(capture->selections.back(), std::optional(expected));

  // No snapshot is taken in this time, so the visit ages out on the shared clock and a tick on the
  // way withdraws the target.
  main.queue().advance(6.5);  // polling stopped
  EXPECT_EQ(capture->selections.back(), std::nullopt);
  EXPECT_FALSE(state().browserVisit);
}

TEST_F(AppDelegateTest, WithoutAViewerServerTheBrowserFieldsAreEmptyAndCaptureIsLeftAlone) {
  auto delegate = make();
  delegate->launch({});
  // Opens a visit in the store although no service was started. The visit alone must not reach the
  // window or the report.
  store->snapshot(true);
  delegate->refreshUI();
  EXPECT_EQ(capture, nullptr) << "the capture is made only with a server";
  EXPECT_FALSE(state().browserVisit);
  EXPECT_FALSE(state().browserConfirmed);
  EXPECT_EQ(state().browserError, "");
  EXPECT_EQ(reports.back().connection, MacReportProtocol::Connection::none);
}

// ---- Window state ----

TEST_F(AppDelegateTest, DeviceRowsCarryDetailDisplayAndScreen) {
  auto withEverything = device("A", ConnectionMode::usb);
  withEverything.model = "iPad Pro 11 英寸 3 代";
  withEverything.system = "iPadOS 17.2";
  withEverything.displayedFrame = true;
  withEverything.display = ReportedDisplay::make(2388, 1668, 2.0);
  auto bare = device("B", ConnectionMode::direct);
  session->connected = {withEverything, bare};
  session->screens = {{"A", screen("A", ScreenPhase::failed("gone"), ScreenRect{1920, 0, 1194, 834})}};
  session->encoded = {{"A", {2388, 1668}}};
  // Without access no session runs, so the row says "Waiting for display" even though the iPad
  // reported a displayed frame. The same device reads "Displaying" after the start further down.
  desktop->access = false;  // keep the session idle
  auto delegate = make();
  delegate->launch({});

  ASSERT_EQ(state().devices.size(), 2u);
  const auto& a = state().devices[0];
  EXPECT_EQ(a.detail, "iPad Pro 11-inch (3rd generation) · iPadOS 17.2 · Waiting for display");
  // The size is given in points, not pixels: 2388 × 1668 at scale 2.0 gives 1194 × 834.
  EXPECT_EQ(a.display, "1194 × 834");
  EXPECT_EQ(a.model, "iPad Pro 11-inch (3rd generation)");
  ASSERT_TRUE(a.screen);
  EXPECT_EQ(a.screen->phase, ConnectionViewValues::ScreenState::Phase::failed("gone"));
  EXPECT_EQ(a.screen->desktop, (ScreenRect{1920, 0, 1194, 834}));
  EXPECT_EQ(a.screen->encodedSize, (ConnectionViewValues::PixelSize{2388, 1668}));
  const auto& b = state().devices[1];
  // An empty model and system leave no stray separators; the row shrinks to the status alone.
  EXPECT_EQ(b.detail, "Waiting for display");
  EXPECT_EQ(b.display, "");
  EXPECT_FALSE(b.screen);
  // One iPad is on USB and the other on a direct connection, and this mixture is reported as wifi.
  // With the USB iPad alone, the last check of the test expects usb.
  EXPECT_EQ(reports.back().connection, MacReportProtocol::Connection::wifi);

  session->connected = {withEverything};
  desktop->access = true;
  delegate->refreshUI();
  main.queue().runPending();
  session->finishStart();
  EXPECT_EQ(state().devices[0].detail, "iPad Pro 11-inch (3rd generation) · iPadOS 17.2 · Displaying");
  EXPECT_EQ(reports.back().connection, MacReportProtocol::Connection::usb);
}

TEST_F(AppDelegateTest, ReconnectingRemembersAndExternalDisplays) {
  DeviceRegistry::Snapshot snapshot;
  // The ids and names sort differently: K1 is "Zed" and K2 is "Amy". The reconnecting rows are
  // expected by name, so an order by id would be noticed.
  for (auto [id, name] : {std::pair{"K1", "Zed"}, {"K2", "Amy"}, {"K3", "Bob"}}) {
    DeviceRecord record;
    record.id = id;
    record.name = name;
    record.credential = std::string(64, 'a');
    // The id is wrapped in a std::string so that the text is compared and not the address of the
    // literal.
    record.autoReconnect = std::string(id) != "K3";
    snapshot.records.push_back(record);
  }
  snapshot.blocked = {{"X1", "Blocked one"}};
  session->registryStore = std::make_shared<DeviceRegistry>(snapshot);
  auto k1 = screen("K1", ScreenPhase::live(), ScreenRect{-1024, 0, 1024, 768});
  k1.reconnecting = true;
  auto k2 = screen("K2", ScreenPhase::starting());
  k2.reconnecting = true;
  auto k3 = screen("K3", ScreenPhase::live());
  k3.reconnecting = true;
  auto unknown = screen("U9", ScreenPhase::live());
  unknown.reconnecting = true;
  session->screens = {{"K1", k1}, {"K2", k2}, {"K3", k3}, {"U9", unknown}};
  session->connected = {device("K3")};
  // Marks display 300 as one of the session's own, which keeps it out of the external displays.
  // With the main display left out as well, only 200 remains.
  session->virtualIDs = {300};
  desktop->displays = {{200, "HDMI-1", {1920, 0, 1280, 1024}},
                       {100, "DUMMY0", {0, 0, 1920, 1080}},
                       {300, "Mirava · iPad", {-1024, 0, 1024, 768}}};
  desktop->access = false;
  auto delegate = make();
  delegate->launch({});

  // Four screens are reconnecting. K3 is connected at the same time and U9 has no record, which
  // leaves K2 and K1.
  ASSERT_EQ(state().reconnecting.size(), 2u) << "connected and unknown keys give no row";
  EXPECT_EQ(state().reconnecting[0].name, "Amy");
  EXPECT_EQ(state().reconnecting[1].name, "Zed");
  EXPECT_EQ(state().reconnecting[1].rect, (ScreenRect{-1024, 0, 1024, 768}));

  // Three records plus one blocked device, with the blocked one placed last.
  ASSERT_EQ(state().rememberedDevices.size(), 4u);
  EXPECT_TRUE(state().hasPairedDevices);
  const auto& last = state().rememberedDevices.back();
  EXPECT_EQ(last.id, "X1");
  EXPECT_TRUE(last.blocked);
  EXPECT_FALSE(last.online);
  EXPECT_TRUE(last.autoReconnect);
  for (const auto& row : state().rememberedDevices) {
    if (row.id == "K3") {
      EXPECT_TRUE(row.online);
      EXPECT_FALSE(row.autoReconnect);
    }
  }

  EXPECT_EQ(state().mainDisplay, (ScreenRect{0, 0, 1920, 1080}));
  // An output's name is no name for people: the main display is said as the window says it.
  EXPECT_EQ(state().browserScreen, "Main display");
  ASSERT_EQ(state().externalDisplays.size(), 1u);
  EXPECT_EQ(state().externalDisplays[0].id, "200");
  EXPECT_EQ(state().externalDisplays[0].name, "HDMI-1");

  // Screen sides: only live displays left or right of the main one.
  EXPECT_EQ(session->sides, (std::map<std::string, std::string>{{"K1", "left"}}));
}

TEST_F(AppDelegateTest, FallbackNamesSettingsAndRequests) {
  session->name = "";
  desktop->displays.clear();
  session->requests = {{"R-1", "New iPad", ConnectionMode::direct, "iPad Pro 11 英寸 3 代", "iPadOS 17", true},
                       {"R-2", "Other", ConnectionMode::lan, "", "", false}};
  USBMuxBridge::Device cable;
  cable.id = 7;
  cable.version = "17.4";
  session->usb = {cable};
  // The stored value "usb" is not taken over as it stands: the preferred mode is expected to be
  // direct. The later "lan" is used unchanged.
  defaults.store().set("defaultConnectionMode", "usb");
  defaults.store().set("showMenuBar", "yes");
  auto delegate = make();
  delegate->launch({});

  // The computer is named as what it is; the model reads as English.
  EXPECT_EQ(state().macName, "Computer");
  EXPECT_EQ(state().browserScreen, "Main display");
  EXPECT_EQ(state().preferredMode, ConnectionMode::direct);
  EXPECT_TRUE(state().showMenuBar);
  EXPECT_EQ(state().pendingRequestCount, 2);
  ASSERT_TRUE(state().connectionRequest);
  EXPECT_EQ(state().connectionRequest->id, "R-1");
  EXPECT_EQ(state().connectionRequest->model, "iPad Pro 11-inch (3rd generation)");
  ASSERT_EQ(state().usbDevices.size(), 1u);
  EXPECT_EQ(state().usbDevices[0].id, "7");
  EXPECT_EQ(state().usbDevices[0].systemVersion, "17.4");
  EXPECT_EQ(state().setupLink, "https://service.mirava.invalid/en/open?from=qr");
  EXPECT_TRUE(state().permissionGranted);
  EXPECT_TRUE(state().permissionRequested) << "set by the first refresh with access";
  EXPECT_EQ(reports.back().permission, MacReportProtocol::Permission::granted);

  defaults.store().set("defaultConnectionMode", "lan");
  defaults.store().set("showMenuBar", false);
  defaults.store().set("appLanguage", "zh-Hans");
  EXPECT_EQ(state().permissionEntry, "");
  // The permission is reported as denied at the end, not as undetermined, because the first
  // refresh had access and thereby recorded that it had been asked for.
  desktop->access = false;
  desktop->entry = "mirava.desktop";
  delegate->refreshUI();
  EXPECT_EQ(state().permissionEntry, "mirava.desktop") << "why KDE Plasma refuses capture";
  EXPECT_EQ(state().limitation, "");
  desktop->limits = "Extended displays need sway";
  delegate->refreshUI();
  EXPECT_EQ(state().limitation, "Extended displays need sway") << "what the desktop cannot do";
  EXPECT_EQ(state().preferredMode, ConnectionMode::lan);
  EXPECT_FALSE(state().showMenuBar);
  EXPECT_EQ(state().browserScreen, "主屏幕");
  EXPECT_EQ(state().macName, "电脑");
  ASSERT_TRUE(state().connectionRequest);
  EXPECT_EQ(state().connectionRequest->model, "iPad Pro 11 英寸 3 代");
  EXPECT_EQ(state().setupLink, "https://service.mirava.invalid/open?from=qr");
  EXPECT_EQ(reports.back().permission, MacReportProtocol::Permission::denied);

  delegate->handle(Action::respondToConnectionRequest("R-1", true));
  ASSERT_EQ(session->answers.size(), 1u);
  EXPECT_EQ(session->answers[0], (std::pair<std::string, bool>{"R-1", true}));
}

TEST_F(AppDelegateTest, OtherActionsArePassedOnAndEveryActionRefreshes) {
  auto delegate = make();
  delegate->launch({});
  int updates = window->updates;
  // Each of the four actions causes one refresh, but only two are passed on. The delegate deals
  // with the request answer and the browser disconnect itself, the latter even with no server
  // running.
  for (const auto& action : {Action::copyURL(), Action::setZoom("A", 120), Action::respondToConnectionRequest("R", false),
                             Action::disconnectBrowser()}) {
    delegate->handle(action);
  }
  EXPECT_EQ(window->updates, updates + 4);
  EXPECT_EQ(passedOn, (std::vector<Action>{Action::copyURL(), Action::setZoom("A", 120)}));
  EXPECT_EQ(session->answers.size(), 1u);
}

TEST_F(AppDelegateTest, PermissionIsUndeterminedUntilAsked) {
  // Access is missing from the outset and was never requested, so the report says undetermined.
  // Denied would need a recorded request.
  desktop->access = false;
  auto delegate = make();
  delegate->launch({});
  EXPECT_EQ(reports.back().permission, MacReportProtocol::Permission::notDetermined);
  EXPECT_FALSE(state().permissionRequested);
  EXPECT_EQ(session->permission, std::optional<bool>(false));
}

}  // namespace
}  // namespace mirava
