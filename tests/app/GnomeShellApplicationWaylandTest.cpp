// The real program under the whole GNOME Shell (headless, Wayland, its
// animations on), as a user meets it: a remembered iPad set to extend, saved
// right of, below or left of the main monitor, connects; a GTK window opens
// full screen on the iPad's monitor, draws itself once and is left still, as
// a document or a chat is. What the iPad decodes must show the window as
// mutter's own cast of that monitor (RecordMonitor, read beside the program)
// does. Nothing paints again: a picture held back anywhere on the way stays
// held while the screen is still, and the run fails.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "app/ApplicationSession.h"
#include "model/Wire.h"
#include "support/peer/NativePeer.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/CastReference.h"
#include "support/wayland/ShellRuns.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::rememberedID;
using test::waitFor;

// The iPad: 2732 x 2048 pixels at scale 2, a monitor of 1366 x 1024.
constexpr int kWidth = 1366;
constexpr int kHeight = 1024;


struct Case {
  const char* name;
  // The iPad's saved place, relative to the main monitor's top-left.
  ScreenOrigin origin;
  // The window opens as soon as the iPad's monitor exists (while the program
  // may still move it from where mutter put it), else once the iPad streams.
  bool early;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GnomeShellApplicationWaylandTest : public test::ApplicationSession<test::MutterSession>,
                                         public ::testing::WithParamInterface<Case> {
 protected:
  test::MutterSession::Options sessionOptions() const override {
    test::MutterSession::Options options;
    options.shell = true;
    return options;
  }

  // A new shell session and an empty home, for the next run.
  void restart() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    session_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) std::filesystem::remove_all(entry);
    std::string why;
    session_ = test::MutterSession::start(sessionOptions(), &why);
    ASSERT_TRUE(session_) << why;
  }

  using Run = test::ShellRun;

  std::string savedAt(ScreenOrigin origin) {
    const std::string credential = rememberBeforeLaunch();
    FileDefaults store(home_.file("config/mirava/defaults.json"));
    auto registry = DeviceRegistry::standard(store, {});
    registry->updateScreen(rememberedID, [&](ScreenSettings& s) {
      s.mode = ScreenMode::extend;
      s.origin = origin;
    });
    return credential;
  }

  Run oneRun(const Case& c) {
    Run run;
    // The shell ends its start by showing its overview (until then it shows
    // no window); the user then leaves it where the shell lets them (the
    // shell of GNOME 43 leaves it once the new monitor comes).
    waitFor([&] { return session_->overviewShown(); }, 30s);
    waitFor([&] { return session_->leaveOverview(); }, 10s);
    const std::string credential = savedAt(c.origin);
    launch();
    if (!waitFor([&] { return output().find("mutter's screen casts answer") != std::string::npos; }, 30s)) {
      ADD_FAILURE() << output();
      return run;
    }

    // When the iPad first decoded the window, on the peer's reader thread.
    std::mutex oursLock;
    std::optional<Clock::time_point> oursAt;
    const auto ours = [&] {
      std::lock_guard<std::mutex> guard(oursLock);
      return oursAt;
    };
    test::NativePeer peer;
    peer.onPicture = [&](const test::DecodedPicture& picture) {
      if (!test::decodedShowsSplit(picture)) return;
      std::lock_guard<std::mutex> guard(oursLock);
      if (!oursAt) oursAt = Clock::now();
    };
    // A window that draws itself once as it opens and then stays still.
    std::unique_ptr<test::WaylandPainter> window;
    std::string why;
    const auto open = [&] {
      window = test::WaylandPainter::openGtkWindow(session_->environment(), "Meta-1", "ff0000", "0000ff", &why);
      return window != nullptr;
    };
    if (!waitFor([&] { return peer.connect(nativePort); }, 20s)) {
      ADD_FAILURE() << output();
      return run;
    }
    const nlohmann::json description = {{"id", rememberedID},
                                        {"displayName", "Test iPad"},
                                        {"model", "iPad13,4"},
                                        {"automaticReconnect", false},
                                        {"display", {{"width", 2 * kWidth}, {"height", 2 * kHeight}, {"scale", 2}}},
                                        {"os", {{"version", "17.4.1"}}}};
    peer.send(WireType::device, description.dump());
    peer.send(WireType::hello, credential);
    if (!peer.waitForCount(WireType::ready, 1, 20s)) {
      ADD_FAILURE() << output();
      return run;
    }
    peer.send(WireType::ready);
    if (c.early) {
      if (!waitFor([&] { return session_->currentState().find("'Meta-1'") != std::string::npos; }, 30s) || !open()) {
        ADD_FAILURE() << "no monitor to open the window on: " << why << output();
        return run;
      }
    }
    if (!peer.waitForPictures(1, 30s)) {
      ADD_FAILURE() << output();
      return run;
    }
    if (!waitFor([&] { return !session_->overviewShown(); }, 10s) &&
        !waitFor([&] { return session_->leaveOverview(); }, 30s)) {
      run.seen = "the shell stayed in its overview";
      return run;
    }
    if (!c.early && !open()) {
      ADD_FAILURE() << why;
      return run;
    }
    if (!window->waitShown(&why)) {
      ADD_FAILURE() << why;
      return run;
    }
    auto cast = test::MutterScreenCast::recordMonitor(session_->busAddress(), "Meta-1", 1, &why);
    if (!cast) {
      ADD_FAILURE() << why;
      return run;
    }
    // The cast is read over the session's PipeWire.
    test::MutterSession::Scope scope(*session_);
    test::CastReference reference;
    EXPECT_TRUE(reference.start(cast->node(), test::castShowsSplit));
    // Bounds for a failure only: mutter's cast shows it within a frame or
    // two, and a picture held back stays so while the screen is still.
    run.shownByMutter = waitFor([&] { return reference.shown().has_value(); }, 10s);
    if (run.shownByMutter) {
      // As the iPad app does when the picture seems stale: a key frame of
      // what the program holds now.
      waitFor([&] { return ours().has_value(); }, 3s);
      if (!ours()) peer.send(WireType::requestKey);
      waitFor([&] { return ours().has_value(); }, 10s);
    }
    const auto last = peer.latestPicture();
    char corner[48] = "none";
    if (last) {
      const auto q = test::quadrantColours(*last);
      std::snprintf(corner, sizeof corner, "%.0f,%.0f,%.0f", q[0][2], q[0][1], q[0][0]);
    }
    run.seen = "mutter's cast: " + reference.seen() + "; the iPad: " + std::to_string(peer.framesReceived()) +
               " frames, the last " + corner + " at the top left" +
               (session_->overviewShown() ? ", the overview shown" : "");
    reference.stop();
    if (const auto at = ours(); run.shownByMutter && at) {
      // Mutter's cast was started after the window drew: the program counts
      // from when the window's frame went out, the cast from its first picture.
      run.lag = std::chrono::duration<double>(*at - std::max(*reference.shown(), window->committed())).count();
    }
    return run;
  }
};

TEST_P(GnomeShellApplicationWaylandTest, AWindowDrawnOnceOnTheIPadsMonitorReachesTheIPadAsInMuttersOwnCast) {
  const Case& c = GetParam();
  test::ShellTally tally(test::shellRuns(2));
  for (int attempt = 0; tally.wantsMore(attempt); ++attempt) {
    if (attempt > 0) restart();
    if (HasFatalFailure()) return;
    tally.add(oneRun(c));
    if (HasFailure()) return;
  }
  tally.check(c.name, "the iPad", "the window drew or mutter's cast showed it");
}

INSTANTIATE_TEST_SUITE_P(Places, GnomeShellApplicationWaylandTest,
                         ::testing::Values(Case{"right", {1440, 0}, false}, Case{"below", {0, 900}, false},
                                           Case{"left", {-kWidth, 0}, false}, Case{"right_as_it_comes", {1440, 0}, true},
                                           Case{"below_as_it_comes", {0, 900}, true},
                                           Case{"left_as_it_comes", {-kWidth, 0}, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
