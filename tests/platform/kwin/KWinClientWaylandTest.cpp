// The KWin client against a real headless KWin (5.27 or 6, with pipewire and
// wireplumber): outputs and their order, casts and placement (or KWin 6's
// refusal of every cast where it composites without OpenGL), requests made
// as soon as the client is, what a program KWin does not grant its casts to
// is told, and KWin stalled, killed or never there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/dispatch/ManualQueue.h"
#include "platform/kwin/KWinClient.h"
#include "support/wayland/QueueAnswers.h"
#include "support/wayland/KWinSession.h"

namespace mirava::kwin {
namespace {

using test::KWinSession;

using test::answer;
using test::waitUntil;

using CastResult = Result<std::unique_ptr<Cast>>;

class KWinClientWaylandTest : public ::testing::Test {
 protected:
  void start(KWinSession::Options options, double timeout = KWinClient::kDefaultTimeout) {
    std::string why;
    session_ = KWinSession::start(options, &why);
    ASSERT_TRUE(session_) << why;
    scope_ = std::make_unique<KWinSession::Scope>(*session_);
    connect(timeout);
  }

  void connect(double timeout) {
    client_ = std::make_unique<KWinClient>(queue_, timeout);
    client_->onOutputs = [this](const OutputState& state) { outputs_ = state; };
    client_->onAvailability = [this](Availability now) { availability_ = now; };
  }

  void TearDown() override {
    client_.reset();
    queue_.runPending();
    scope_.reset();
    session_.reset();
  }

  std::optional<CastResult> castOf(const std::string& output) {
    return answer<CastResult>(queue_, [&](auto done) { client_->streamOutput(output, Pointer::Embedded, done); });
  }
  std::optional<CastResult> virtualOutput() {
    return answer<CastResult>(
        queue_, [&](auto done) { client_->streamVirtualOutput("Mirava-1", 1366, 1024, 1, Pointer::Embedded, done); });
  }
  std::optional<std::optional<Failure>> place(std::vector<Placement> placements) {
    return answer<std::optional<Failure>>(queue_, [&](auto done) { client_->applyPlacement(placements, done); });
  }
  const Output* output(const std::string& name) const { return outputs_ ? outputs_->find(name) : nullptr; }
  // Granted, and the output told.
  bool told(const std::string& name) const { return availability_ && availability_->all() && output(name); }

  std::unique_ptr<KWinSession> session_;
  std::unique_ptr<KWinSession::Scope> scope_;
  ManualQueue queue_;
  std::unique_ptr<KWinClient> client_;
  std::optional<OutputState> outputs_;
  std::optional<Availability> availability_;
};

TEST_F(KWinClientWaylandTest, AGrantedProgramGetsTheOutputsInKWinsOrderItsCastsAndItsPlacements) {
  start({2});
  ASSERT_TRUE(waitUntil(queue_, [&] { return availability_ && outputs_ && outputs_->outputs.size() == 2; }));
  EXPECT_TRUE(availability_->all());
  ASSERT_TRUE(output("Virtual-0") && output("Virtual-1"));
  EXPECT_EQ(areaOf(*output("Virtual-0")), (OutputArea{0, 0, 1440, 900}));
  EXPECT_EQ(areaOf(*output("Virtual-1")), (OutputArea{1440, 0, 1440, 900}));
  ASSERT_TRUE(outputs_->primary());
  EXPECT_EQ(outputs_->primary()->name, "Virtual-0");

  auto cast = castOf("Virtual-0");
  ASSERT_TRUE(cast);
  if (*cast) {
    EXPECT_GT(cast->value()->nodeId(), 0u);
  } else {
    // KWin 6 composites without OpenGL here and refuses every cast at once, in its own words.
    EXPECT_EQ(cast->failure().kind, Failure::Kind::NeedsOpenGL) << cast->failure().message;
    EXPECT_FALSE(cast->failure().message.empty());
  }
  auto unknown = castOf("Virtual-9");
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->failure().kind, Failure::Kind::Rejected);
  // KWin's virtual backend makes no output for a cast, and says why in its own words.
  auto made = virtualOutput();
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made);
  EXPECT_TRUE(made->failure().kind == Failure::Kind::Rejected || made->failure().kind == Failure::Kind::NeedsOpenGL)
      << made->failure().message;
  EXPECT_FALSE(made->failure().message.empty());

  auto moved = place({{"Virtual-0", 0, 0}, {"Virtual-1", 0, 900}});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved) << (*moved)->message;
  EXPECT_TRUE(waitUntil(queue_, [&] { return output("Virtual-1") && output("Virtual-1")->y == 900; }));
  EXPECT_EQ(output("Virtual-1")->x, 0);
  auto nowhere = place({{"Virtual-9", 0, 0}});
  ASSERT_TRUE(nowhere && *nowhere);
  EXPECT_EQ((*nowhere)->kind, Failure::Kind::Rejected);
}

TEST_F(KWinClientWaylandTest, RequestsMadeAsSoonAsTheClientIsFindTheOutputsKWinHasNotToldYet) {
  start({2});
  // Asked before any answer came: each waits until KWin told its outputs.
  std::optional<CastResult> cast;
  std::optional<std::optional<Failure>> moved;
  client_->streamOutput("Virtual-1", Pointer::Embedded, [&](CastResult result) { cast = std::move(result); });
  client_->applyPlacement({{"Virtual-1", 0, 900}}, [&](std::optional<Failure> failure) { moved = failure; });
  ASSERT_TRUE(waitUntil(queue_, [&] { return cast && moved; }));
  if (!*cast) {
    EXPECT_EQ(cast->failure().kind, Failure::Kind::NeedsOpenGL) << cast->failure().message;
  }
  EXPECT_FALSE(*moved) << (*moved)->message;
  // The first outputs told are all of them.
  ASSERT_TRUE(outputs_);
  EXPECT_EQ(outputs_->outputs.size(), 2u);
}

TEST_F(KWinClientWaylandTest, AProgramNoDesktopEntryNamesIsToldThatKWinDoesNotGrantItsCasts) {
  KWinSession::Options options;
  options.grantThisExecutable = false;
  start(options);
  ASSERT_TRUE(waitUntil(queue_, [&] { return availability_.has_value(); }));
  EXPECT_TRUE(availability_->connected);
  EXPECT_FALSE(availability_->screencast);
  EXPECT_FALSE(availability_->all());
  auto cast = castOf("Virtual-0");
  ASSERT_TRUE(cast);
  ASSERT_FALSE(*cast);
  EXPECT_EQ(cast->failure().kind, Failure::Kind::NotGranted);
}

TEST_F(KWinClientWaylandTest, AnEntryInstalledWhileTheProgramRunsGrantsItsCastsSoonAfter) {
  KWinSession::Options options;
  options.grantThisExecutable = false;
  start(options);
  ASSERT_TRUE(waitUntil(queue_, [&] { return availability_ && availability_->connected; }));
  ASSERT_FALSE(availability_->screencast);
  // As `make run` does, or an install while the program waits: KWin reads
  // the entry only for a later connection, which the client makes itself.
  session_->grantThisExecutable();
  ASSERT_TRUE(waitUntil(queue_, [&] { return told("Virtual-0"); }, 30));
  auto cast = castOf("Virtual-0");
  ASSERT_TRUE(cast);
  if (!*cast) {
    EXPECT_EQ(cast->failure().kind, Failure::Kind::NeedsOpenGL) << cast->failure().message;
  }
}

TEST_F(KWinClientWaylandTest, AStalledKWinAnswersEveryRequestByItsTimeOut) {
  start({1}, 1);
  // Stopped once it has told its outputs: a cast of an output not yet known is refused here, not timed out.
  ASSERT_TRUE(waitUntil(queue_, [&] { return told("Virtual-0"); }));
  ASSERT_EQ(::kill(session_->kwinPid(), SIGSTOP), 0);
  auto cast = castOf("Virtual-0");
  ASSERT_TRUE(cast);
  ASSERT_FALSE(*cast);
  EXPECT_EQ(cast->failure().kind, Failure::Kind::TimedOut);
  auto moved = place({{"Virtual-0", 0, 0}});
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->kind, Failure::Kind::TimedOut);
  // A client made while KWin stalls waits for nothing either: dropped with
  // its request unanswered, or asked once more.
  connect(1);
  client_->streamOutput("Virtual-0", Pointer::Embedded, [](CastResult) { ADD_FAILURE() << "answered after the end"; });
  client_.reset();
  queue_.runPending();
  connect(1);
  auto again = castOf("Virtual-0");
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->failure().kind, Failure::Kind::TimedOut);
}

TEST_F(KWinClientWaylandTest, TheConnectionsEndClosesTheCastsAndEmptiesTheOutputs) {
  start({1});
  ASSERT_TRUE(waitUntil(queue_, [&] { return told("Virtual-0"); }));
  auto held = castOf("Virtual-0");
  ASSERT_TRUE(held);
  // Where KWin refuses every cast (no OpenGL compositing) there is none to close.
  const bool casting = *held || held->failure().kind != Failure::Kind::NeedsOpenGL;
  ASSERT_TRUE(!casting || *held) << held->failure().message;
  bool closed = !casting;
  if (casting) held->value()->onClosed = [&] { closed = true; };
  ASSERT_EQ(::kill(session_->kwinPid(), SIGKILL), 0);
  EXPECT_TRUE(waitUntil(queue_, [&] { return closed && !availability_->connected && outputs_->outputs.empty(); }));
  auto cast = castOf("Virtual-0");
  ASSERT_TRUE(cast);
  ASSERT_FALSE(*cast);
  EXPECT_EQ(cast->failure().kind, Failure::Kind::Unreachable);
}

TEST(KWinClientAbsent, WithoutKWinEveryRequestFailsAtOnce) {
  test::TempDir runtime;
  test::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  test::ScopedEnv display("WAYLAND_DISPLAY", "mirava-no-kwin");
  ManualQueue queue;
  std::optional<Availability> availability;
  KWinClient client(queue, 1);
  client.onAvailability = [&](Availability now) { availability = now; };
  ASSERT_TRUE(waitUntil(queue, [&] { return availability.has_value(); }));
  EXPECT_FALSE(availability->connected);
  auto cast = answer<CastResult>(queue, [&](auto done) { client.streamOutput("Virtual-0", Pointer::Embedded, done); });
  ASSERT_TRUE(cast);
  ASSERT_FALSE(*cast);
  EXPECT_EQ(cast->failure().kind, Failure::Kind::Unreachable);
}

}  // namespace
}  // namespace mirava::kwin
