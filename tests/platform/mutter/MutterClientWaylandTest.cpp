// The mutter client against a real headless mutter 43 (with pipewire and
// wireplumber, no X server): state, casts of a virtual monitor and their
// placement, and mutter gone, stalled or never there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "platform/dispatch/ManualQueue.h"
#include "platform/mutter/MutterClient.h"
#include "support/ChildProcess.h"
#include "support/wayland/QueueAnswers.h"
#include "support/wayland/MutterSession.h"

namespace mirava::mutter {
namespace {

using test::MutterSession;

using test::answer;
using test::waitUntil;

// Asks for the state and waits for the answer by running the queue. The outer optional tells
// whether an answer came, the Result inside it whether the call succeeded, so a test checks
// `state` and then `*state` before it reads value() or failure().
std::optional<Result<DisplayConfigState>> stateOf(ManualQueue& queue, MutterClient& client) {
  return answer<Result<DisplayConfigState>>(queue, [&](auto done) { client.getCurrentState(done); });
}

// Hands the caller the cast itself: the monitor lives as long as the unique_ptr is held, and
// resetting it stops the cast. The embedded cursor is just a choice that suits these tests.
std::optional<Result<std::unique_ptr<ScreenCast>>> virtualCast(ManualQueue& queue, MutterClient& client) {
  return answer<Result<std::unique_ptr<ScreenCast>>>(queue,
                                                     [&](auto done) { client.recordVirtual(CursorMode::Embedded, done); });
}

// Here the inner optional has the opposite sense of a Result: a value in it is the refusal.
// Success is therefore an answer holding no Failure, `moved && !*moved`.
std::optional<std::optional<Failure>> apply(ManualQueue& queue, MutterClient& client, uint32_t serial,
                                            std::vector<LogicalMonitorConfig> config) {
  return answer<std::optional<Failure>>(queue, [&](auto done) { client.applyMonitorsConfig(serial, config, done); });
}

// The monitor mutter made for a cast: the one that is not the session's own.
const Monitor* castMonitor(const DisplayConfigState& state) {
  // The pointer returned points into `state.monitors`, so it dies with that state; copy the
  // Monitor before assigning a new state over it. Null when no cast has a monitor.
  for (const auto& m : state.monitors)
    if (m.product == "Virtual remote monitor") return &m;
  return nullptr;
}

std::string describe(const Failure& f) { return std::string(toString(f.kind)) + " " + f.errorName + ": " + f.message; }

// A helper process, stopped with the test however it ends.
struct Child {
  // Takes over the process: the destructor stops it, so a failed ASSERT that leaves the test early
  // still ends the helper. Copies are deleted because two owners would stop the same pid twice.
  explicit Child(pid_t started) : pid(started) {}
  ~Child() { test::stop(pid); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid;
};

// A PipeWire consumer of the cast's node asking 1366 x 1024, as the display's capture will.
Child consumer(const MutterSession& session, uint32_t node) {
  // The caps between source and sink fix the size, which is where the mode 1366x1024 expected of
  // the cast's monitor comes from. Child cannot be copied, but returning a temporary builds it
  // directly in the caller's variable.
  return Child(test::spawn(
      {"gst-launch-1.0", "pipewiresrc", "path=" + std::to_string(node), "!", "video/x-raw,width=1366,height=1024", "!", "fakesink"},
      session.environment()));
}

// Holds what a test needs around its clients. Clients and casts are locals of the test body, so
// they are gone before the queue, the session and its scope are torn down.
class MutterClientTest : public testing::Test {
 protected:
  // Call this before making a client, since the session's scope has to be in place by then. It
  // returns void because ASSERT_TRUE needs that of the function it stands in.
  void startSession(std::vector<std::string> monitors) {
    std::string why;
    session_ = MutterSession::start({std::move(monitors)}, &why);
    ASSERT_TRUE(session_) << why;
    scope_ = std::make_unique<MutterSession::Scope>(*session_);
  }

  // Polls the state until `holds` is true of it; the last state read.
  std::optional<DisplayConfigState> stateWhen(MutterClient& client, const std::function<bool(const DisplayConfigState&)>& holds) {
    // Kept across polls: a read that fails or gets no answer leaves the previous state here. When
    // the wait runs out, the last state is returned though `holds` is false of it, so callers
    // check the condition again; it is empty only if no read succeeded.
    std::optional<DisplayConfigState> last;
    waitUntil(queue_, [&] {
      auto state = stateOf(queue_, client);
      if (state && *state) last = state->value();
      return last && holds(*last);
    });
    return last;
  }

  // Answers and signals are delivered while the test runs this queue, which is why the callbacks
  // below can set plain ints and bools without a lock.
  ManualQueue queue_;
  std::unique_ptr<MutterSession> session_;
  // Declared after session_ so that it is destroyed first, while the session it was made from
  // still exists.
  std::unique_ptr<MutterSession::Scope> scope_;
};

TEST_F(MutterClientTest, TwoMonitorSessionStateParsesAsMutterHasIt) {
  startSession({"1440x900", "1024x768"});
  MutterClient client(queue_);
  auto available = answer<Result<Availability>>(queue_, [&](auto done) { client.availability(done); });
  ASSERT_TRUE(available && *available) << describe(available->failure());
  EXPECT_EQ(available->value(), (Availability{true, true}));

  auto state = stateOf(queue_, client);
  ASSERT_TRUE(state && *state) << describe(state->failure());
  const DisplayConfigState& s = state->value();
  ASSERT_EQ(s.monitors.size(), 2u);
  EXPECT_EQ(s.monitors[0].connector, "Meta-0");
  ASSERT_NE(s.monitors[0].currentMode(), nullptr);
  EXPECT_EQ(*s.monitors[0].currentMode(), (MonitorMode{"1440x900@60.000", 1440, 900, 60.0, 1.0, true, true}));
  EXPECT_EQ(s.monitors[1].connector, "Meta-1");
  ASSERT_NE(s.monitors[1].currentMode(), nullptr);
  EXPECT_EQ(s.monitors[1].currentMode()->id, "1024x768@60.000");
  EXPECT_FALSE(s.monitors[1].isBuiltin);
  EXPECT_EQ(s.monitors[1].displayName, "MetaVendor");
  ASSERT_EQ(s.logicalMonitors.size(), 2u);
  EXPECT_EQ(s.logicalMonitors[0], (LogicalMonitor{0, 0, 1.0, 0, true, {"Meta-0"}}));
  // The second monitor starts where the first ends: 0 + 1440 at scale 1.0 gives x = 1440.
  EXPECT_EQ(s.logicalMonitors[1], (LogicalMonitor{1440, 0, 1.0, 0, false, {"Meta-1"}}));
  // The mode mutter runs in, in its own answer: physical by default, logical
  // where the desktop turns on scale-monitor-framebuffer (Debian 13's GNOME).
  std::smatch mode;
  // Mutter's own answer as text, read without the client's parser, so that the parsed layout mode
  // is checked against an independent source.
  const std::string raw = session_->currentState();
  // Only 1 or 2 matches. Any other value fails the test here instead of passing for Physical in
  // the next check.
  ASSERT_TRUE(std::regex_search(raw, mode, std::regex(R"('layout-mode': <uint32 ([12])>)"))) << raw;
  EXPECT_EQ(s.layoutMode, mode[1] == "1" ? LayoutMode::Logical : LayoutMode::Physical);
}

// Follows one cast through its life: recorded, given a monitor by a consumer, refused five
// placements, moved left, then stopped. Each step starts from the layout the one before it left.
TEST_F(MutterClientTest, VirtualCastGivesAMonitorThatMovesLeftAndGoesWithTheCast) {
  startSession({"1440x900"});
  MutterClient client(queue_);
  int changes = 0;
  // Set before the cast is made, so that the signal for its monitor cannot come before anyone
  // listens.
  client.onMonitorsChanged = [&] { ++changes; };
  auto cast = virtualCast(queue_, client);
  ASSERT_TRUE(cast && *cast) << describe(cast->failure());
  ASSERT_GT(cast->value()->nodeId(), 0u);
  bool closed = false;
  // Watches for a close the test did not ask for; it must still be false after the test itself has
  // let go of the cast.
  cast->value()->onClosed = [&] { closed = true; };

  // The monitor comes once a consumer connects, at the size it asks for, right of the main one.
  Child pipewire = consumer(*session_, cast->value()->nodeId());
  ASSERT_GT(pipewire.pid, 0);
  auto state = stateWhen(client, [](const DisplayConfigState& s) { return castMonitor(s) != nullptr; });
  ASSERT_TRUE(state && castMonitor(*state));
  // Polling can show the new monitor before the signal has been delivered, so the signal gets a
  // wait of its own.
  EXPECT_TRUE(waitUntil(queue_, [&] { return changes > 0; }));
  // A copy, because `state` is assigned anew below and would leave a pointer into it dangling.
  const Monitor monitor = *castMonitor(*state);
  ASSERT_NE(monitor.currentMode(), nullptr);
  EXPECT_EQ(monitor.currentMode()->id, "1366x1024@60.000");
  ASSERT_NE(state->logicalMonitorOf(monitor.connector), nullptr);
  EXPECT_EQ(state->logicalMonitorOf(monitor.connector)->x, 1440);
  EXPECT_EQ(state->logicalMonitorOf(monitor.connector)->y, 0);

  // Places mutter refuses, with its own words; the layout stays as it was.
  auto placed = [&](int32_t castX, int32_t castY, int32_t mainX) {
    // Starts from the layout mutter reported, so that only the positions under test differ. It
    // reads `*state` at each call, so all placements must be built before `state` is read again.
    auto config = configOf(*state);
    for (auto& l : config) {
      if (l.monitors[0].connector == monitor.connector) l.x = castX, l.y = castY;
      // The main monitor is told by its primary flag; only its x changes, its y stays as reported.
      if (l.primary) l.x = mainX;
    }
    return config;
  };
  struct Refusal {
    const char* what;
    uint32_t serial;
    std::vector<LogicalMonitorConfig> config;
    std::string errorName;
    std::string message;
  };
  // The main monitor is 1440 wide, the cast's 1366. At 1500 a gap of 60 is left after 1440; with
  // the main one at 100 it ends at 1540, where the cast's begins, so they touch but nothing starts
  // at 0; at 1000 the cast's begins inside the main one. The stale case uses the very layout
  // accepted further down, so only its serial can be the cause.
  const std::vector<Refusal> refusals = {
      {"negative", state->serial, placed(-1366, 0, 0), "org.freedesktop.DBus.Error.InvalidArgs",
       "Invalid logical monitor position (-1366, 0)"},
      {"apart", state->serial, placed(1500, 0, 0), "org.freedesktop.DBus.Error.InvalidArgs", "Logical monitors not adjacent"},
      {"offset", state->serial, placed(1540, 0, 100), "org.freedesktop.DBus.Error.InvalidArgs",
       "Logical monitors positions are offset"},
      // Mutter checks that edges touch before it checks for overlap.
      {"overlapping", state->serial, placed(1000, 0, 0), "org.freedesktop.DBus.Error.InvalidArgs",
       "Logical monitors not adjacent"},
      {"stale serial", state->serial - 1, placed(0, 0, 1366), "org.freedesktop.DBus.Error.AccessDenied",
       "The requested configuration is based on stale information"},
  };
  for (const auto& r : refusals) {
    auto failure = apply(queue_, client, r.serial, r.config);
    // Needs both an answer and a Failure in it: no answer at all, or a layout accepted by mistake,
    // fails here.
    ASSERT_TRUE(failure && *failure) << r.what;
    EXPECT_EQ((*failure)->kind, Failure::Kind::Rejected) << r.what;
    EXPECT_EQ((*failure)->errorName, r.errorName) << r.what;
    EXPECT_EQ((*failure)->message, r.message) << r.what;
  }

  // Left of the main monitor: the cast's monitor at (0, 0), the main one beside it.
  auto moved = apply(queue_, client, state->serial, placed(0, 0, 1366));
  ASSERT_TRUE(moved);
  ASSERT_FALSE(*moved) << describe(**moved);
  // Polls until the move shows in the state. The lookup may find no logical monitor in a reading,
  // hence the null check before x is read.
  state = stateWhen(client, [&](const DisplayConfigState& s) {
    auto* l = s.logicalMonitorOf(monitor.connector);
    return l && l->x == 0;
  });
  ASSERT_TRUE(state && state->logicalMonitorOf(monitor.connector));
  EXPECT_EQ(state->logicalMonitorOf(monitor.connector)->x, 0);
  ASSERT_NE(state->logicalMonitorOf("Meta-0"), nullptr);
  // The main monitor now starts at the right edge of the cast's, 0 + 1366.
  EXPECT_EQ(state->logicalMonitorOf("Meta-0")->x, 1366);
  EXPECT_TRUE(state->logicalMonitorOf("Meta-0")->primary);

  // Stopping the cast removes its monitor, and the main one returns to (0, 0).
  cast->value().reset();
  state = stateWhen(client, [](const DisplayConfigState& s) { return castMonitor(s) == nullptr; });
  ASSERT_TRUE(state);
  EXPECT_EQ(castMonitor(*state), nullptr);
  ASSERT_NE(state->logicalMonitorOf("Meta-0"), nullptr);
  EXPECT_EQ(state->logicalMonitorOf("Meta-0")->x, 0);
  // Delivers whatever is still queued, so that a late onClosed would be seen by the check that
  // follows. Stopping a cast oneself is not reported as a close.
  queue_.runPending();
  EXPECT_FALSE(closed);
}

// A monitor that already exists needs no consumer before its cast has a node, unlike a virtual
// one, whose monitor waits for a consumer.
TEST_F(MutterClientTest, CastOfAnExistingMonitorNamesANode) {
  startSession({"1440x900"});
  MutterClient client(queue_);
  auto cast = answer<Result<std::unique_ptr<ScreenCast>>>(
      queue_, [&](auto done) { client.recordMonitor("Meta-0", CursorMode::Metadata, done); });
  ASSERT_TRUE(cast && *cast) << describe(cast->failure());
  EXPECT_GT(cast->value()->nodeId(), 0u);
  // No monitor has this connector. The refusal has to arrive as Rejected, apart from time-outs and
  // a missing service.
  auto unknown = answer<Result<std::unique_ptr<ScreenCast>>>(
      queue_, [&](auto done) { client.recordMonitor("Meta-9", CursorMode::Hidden, done); });
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->failure().kind, Failure::Kind::Rejected) << describe(unknown->failure());
}

TEST_F(MutterClientTest, CastOfAMonitorClosesWhenTheMonitorGoes) {
  startSession({"1440x900"});
  MutterClient client(queue_);
  auto cast = virtualCast(queue_, client);
  ASSERT_TRUE(cast && *cast) << describe(cast->failure());
  Child pipewire = consumer(*session_, cast->value()->nodeId());
  auto state = stateWhen(client, [](const DisplayConfigState& s) { return castMonitor(s) != nullptr; });
  ASSERT_TRUE(state && castMonitor(*state));
  // A second cast, of the monitor the first one made. Letting go of the first takes that monitor
  // away, and the second must hear of it through onClosed.
  auto mirror = answer<Result<std::unique_ptr<ScreenCast>>>(
      queue_, [&](auto done) { client.recordMonitor(castMonitor(*state)->connector, CursorMode::Hidden, done); });
  ASSERT_TRUE(mirror && *mirror) << describe(mirror->failure());
  bool closed = false;
  mirror->value()->onClosed = [&] { closed = true; };
  cast->value().reset();
  EXPECT_TRUE(waitUntil(queue_, [&] { return closed; }));
}

TEST_F(MutterClientTest, OwnerLeavingTheBusRemovesTheCastsMonitor) {
  startSession({"1440x900"});
  // Held by pointer so that it can be destroyed before its cast. The observer below has to be a
  // separate client, since it reads the state after this one is gone.
  auto client = std::make_unique<MutterClient>(queue_);
  auto cast = virtualCast(queue_, *client);
  ASSERT_TRUE(cast && *cast) << describe(cast->failure());
  Child pipewire = consumer(*session_, cast->value()->nodeId());
  MutterClient observer(queue_);
  ASSERT_TRUE(stateWhen(observer, [](const DisplayConfigState& s) { return castMonitor(s) != nullptr; }));
  // The client goes while its cast object lives on: its connection closing is
  // all mutter hears, and the monitor goes with it.
  client.reset();
  auto state = stateWhen(observer, [](const DisplayConfigState& s) { return castMonitor(s) == nullptr; });
  ASSERT_TRUE(state);
  EXPECT_EQ(castMonitor(*state), nullptr);
  // Letting go of a cast whose client is already destroyed has to work too.
  cast->value().reset();
}

TEST_F(MutterClientTest, MutterLeavingClosesCastsAndLaterCallsFail) {
  startSession({"1440x900"});
  MutterClient client(queue_);
  std::vector<Availability> notices;
  client.onAvailabilityChanged = [&](Availability now) { notices.push_back(now); };
  auto cast = virtualCast(queue_, client);
  ASSERT_TRUE(cast && *cast) << describe(cast->failure());
  bool closed = false;
  // `closed` is set first because reset() destroys the ScreenCast that holds this callback, and
  // its captures may not be used after that.
  cast->value()->onClosed = [&] {
    closed = true;
    cast->value().reset();  // an owner may let go of the cast from its own callback
  };
  ::kill(session_->mutterPid(), SIGKILL);
  EXPECT_TRUE(waitUntil(queue_, [&] { return closed; }));
  // Looks at the last notice only, so that any in between do not matter.
  EXPECT_TRUE(waitUntil(queue_, [&] { return !notices.empty() && notices.back() == Availability{false, false}; }));
  auto state = stateOf(queue_, client);
  ASSERT_TRUE(state);
  ASSERT_FALSE(*state);
  // The bus still runs but mutter is gone from it, which is NoService; a bus that cannot be
  // reached gives Unreachable, as in the last test.
  EXPECT_EQ(state->failure().kind, Failure::Kind::NoService) << describe(state->failure());
  auto again = virtualCast(queue_, client);
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->failure().kind, Failure::Kind::NoService) << describe(again->failure());

  // A mutter started anew is followed: its names, its signals, its casts.
  auto env = session_->environment();
  env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  // Runs in the first session's environment, under another Wayland display name. Its monitor is
  // 1024x768 where the first mutter's was 1440x900, so the width checked at the end tells which
  // mutter answered.
  Child restarted(test::spawn(
      {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=mirava-wayland-again", "--virtual-monitor=1024x768"},
      env));
  ASSERT_GT(restarted.pid, 0);
  // The same client is used throughout: it must notice the new mutter by itself, without being
  // made again.
  EXPECT_TRUE(waitUntil(queue_, [&] { return notices.back() == Availability{true, true}; }));
  int changes = 0;
  client.onMonitorsChanged = [&] { ++changes; };
  auto recast = virtualCast(queue_, client);
  ASSERT_TRUE(recast && *recast) << describe(recast->failure());
  Child pipewire = consumer(*session_, recast->value()->nodeId());
  EXPECT_TRUE(waitUntil(queue_, [&] { return changes > 0; }));
  auto grown = stateWhen(client, [](const DisplayConfigState& s) { return castMonitor(s) != nullptr; });
  ASSERT_TRUE(grown);
  ASSERT_NE(grown->monitor("Meta-0"), nullptr);
  EXPECT_EQ(grown->monitor("Meta-0")->currentMode()->width, 1024);
  recast->value().reset();
}

TEST_F(MutterClientTest, StalledBusFailsAfterTheTimeOut) {
  startSession({"1440x900"});
  ::kill(session_->busPid(), SIGSTOP);
  // Made while the bus is already stopped, so the one-second time-out has to cover connecting as
  // well as the call.
  auto client = std::make_unique<MutterClient>(queue_, 1.0);
  auto available = answer<Result<Availability>>(queue_, [&](auto done) { client->availability(done); });
  ASSERT_TRUE(available);
  ASSERT_FALSE(*available);
  EXPECT_EQ(available->failure().kind, Failure::Kind::TimedOut) << describe(available->failure());
  // Leaves a call in flight, so that the client is destroyed while the bus is still stopped and
  // must not wait for it. The bus is woken only afterwards.
  client->getCurrentState([](auto) {});
  client.reset();
  ::kill(session_->busPid(), SIGCONT);
}

TEST_F(MutterClientTest, StalledMutterFailsEveryCallAfterTheTimeOutAndHoldsNothing) {
  startSession({"1440x900"});
  auto client = std::make_unique<MutterClient>(queue_, 1.0);
  // Read while mutter still runs, because the apply below needs a serial and a layout and neither
  // can be had once it is stopped.
  auto before = stateOf(queue_, *client);
  ASSERT_TRUE(before && *before);
  ::kill(session_->mutterPid(), SIGSTOP);
  auto state = stateOf(queue_, *client);
  ASSERT_TRUE(state);
  ASSERT_FALSE(*state);
  // TimedOut and not NoService: a stopped mutter is still on the bus, it just does not answer.
  EXPECT_EQ(state->failure().kind, Failure::Kind::TimedOut) << describe(state->failure());
  auto cast = virtualCast(queue_, *client);
  ASSERT_TRUE(cast);
  ASSERT_FALSE(*cast);
  EXPECT_EQ(cast->failure().kind, Failure::Kind::TimedOut) << describe(cast->failure());
  auto applied = apply(queue_, *client, before->value().serial, configOf(before->value()));
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ((*applied)->kind, Failure::Kind::TimedOut) << describe(**applied);

  // Destroyed with calls in flight: it returns, and nothing is delivered afterwards.
  bool answered = false;
  client->getCurrentState([&](auto) { answered = true; });
  client->recordVirtual(CursorMode::Hidden, [&](auto) { answered = true; });
  client.reset();
  ::kill(session_->mutterPid(), SIGCONT);
  // Runs what may have been queued before or during the destruction; a callback delivered now
  // would set `answered`.
  queue_.runPending();
  EXPECT_FALSE(answered);

  // And mutter, woken, serves a new client as before.
  MutterClient fresh(queue_, 1.0);
  auto after = stateOf(queue_, fresh);
  ASSERT_TRUE(after && *after) << describe(after->failure());
}

TEST_F(MutterClientTest, NoBusGivesUnreachable) {
  test::TempDir dir;
  // The path lies in a new temporary directory where nothing listens, and it is set before the
  // client is made. No session is started, so this test needs no mutter.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str());
  MutterClient client(queue_);
  auto available = answer<Result<Availability>>(queue_, [&](auto done) { client.availability(done); });
  ASSERT_TRUE(available);
  ASSERT_FALSE(*available);
  EXPECT_EQ(available->failure().kind, Failure::Kind::Unreachable);
  auto cast = virtualCast(queue_, client);
  ASSERT_TRUE(cast);
  ASSERT_FALSE(*cast);
  EXPECT_EQ(cast->failure().kind, Failure::Kind::Unreachable);
}

}  // namespace
}  // namespace mirava::mutter
