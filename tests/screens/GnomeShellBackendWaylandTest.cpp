// The screen backend under the whole GNOME Shell (headless, Wayland, its
// animations on), where a GTK window opening on the iPad's monitor animates,
// draws itself once and stays still: what it shows reaches the frame sink as
// soon as mutter's own cast of the same monitor (RecordMonitor, the reference
// beside the program) shows it, wherever the display sits, and whether the
// window opens once the display is in place or as soon as its monitor exists.
// Nothing paints again: a picture held back stays so, and the run fails.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "platform/pipewire/PipeWireStream.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/CastReference.h"
#include "support/wayland/ShellRuns.h"
#include "support/wayland/DisplaySystemFixture.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr int kWidth = 1366;
constexpr int kHeight = 1024;

class GnomeShellBackendWaylandTest : public test::DisplaySystemFixture<test::MutterSession> {
 protected:
  void start(std::vector<std::string> monitors) {
    test::MutterSession::Options options;
    options.monitors = std::move(monitors);
    options.shell = true;
    open(options, makeMutterDisplaySystem);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump([&] { return system_->captureAccess(); })) << "mutter's services did not answer";
    ASSERT_NE(system_->mainDisplayID(), 0u);
    sink_ = std::make_shared<test::StreamStandIn>();
    backend_ = SystemScreenBackend::make(sink_);
  }

  bool leaveOverview() const { return session_->leaveOverview(); }
  bool overviewInactive() const { return !session_->overviewShown(); }

  // When the program's frames first decoded to red | blue; empty until they do.
  std::optional<Clock::time_point> shownAt(test::H264Decoder& decoder, std::size_t& read) {
    const auto frames = sink_->frames(kA);
    const auto times = sink_->times(kA);
    for (; read < frames.size(); ++read) {
      auto picture = decoder.decode(frames[read]);
      if (!picture) continue;
      const auto q = test::quadrantColours(*picture);
      char text[40];
      std::snprintf(text, sizeof text, "%.0f,%.0f,%.0f", q[0][2], q[0][1], q[0][0]);
      lastOurs_ = text;
      if (test::decodedShowsSplit(*picture)) return times[read];
    }
    return {};
  }
  // The top-left quadrant's colour (r,g,b) of the program's last decoded frame.
  std::string lastOurs_ = "none";

  using Run = test::ShellRun;

  // One run: the display made at `origin`, a window opened on it showing red
  // | blue, once the display is in place, or (`early`) as soon as its monitor
  // exists, while the program still moves it from where mutter put it.
  Run oneRun(ScreenOrigin origin, bool early) {
    TearDown();
    lastOurs_ = "none";
    start({"1440x900"});
    if (HasFatalFailure()) return {};
    // The shell ends its start by showing its overview (until then it shows
    // no window, and a monitor that comes meanwhile only its plain
    // background); the user then leaves the overview where the shell lets
    // them.
    // The shell of GNOME 43 leaves it only once the new monitor comes (see below).
    pump([&] { return !overviewInactive(); }, 30s);
    pump([&] { return leaveOverview(); }, 10s);
    std::optional<DisplayResult<ScreenRect>> result;
    backend_->startExtended(kA, "Mirava · iPad", ScreenManager::serial(kA), kWidth, kHeight, origin, ScreenQuality::hd,
                            [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
    // A window that draws itself once as it opens and then stays still, as a
    // document or a chat does: nothing on the screen changes after it.
    std::string why;
    std::unique_ptr<test::WaylandPainter> window;
    const auto open = [&] {
      window = test::WaylandPainter::openGtkWindow(session_->environment(), "Meta-1", "ff0000", "0000ff", &why);
      return window != nullptr;
    };
    if (early) {
      if (!pump([&] { return result.has_value() || session_->currentState().find("'Meta-1'") != std::string::npos; }) ||
          !open()) {
        ADD_FAILURE() << "no monitor to open the window on early: " << why;
        return {};
      }
    }
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    if (!result || !std::holds_alternative<ScreenRect>(*result)) {
      ADD_FAILURE() << "no display";
      return {};
    }
    // The shell starts in its overview and leaves it as the monitor comes
    // (or when the user presses Escape).
    if (!pump([&] { return overviewInactive(); }, 10s) && !pump([&] { return leaveOverview(); }, 30s)) {
      ADD_FAILURE() << "the shell stayed in its overview";
      return {};
    }
    auto cast = test::MutterScreenCast::recordMonitor(session_->busAddress(), "Meta-1", 1, &why);
    if (!cast) {
      ADD_FAILURE() << why;
      return {};
    }
    test::CastReference reference;
    EXPECT_TRUE(reference.start(cast->node(), test::castShowsSplit));

    if (!early && !open()) {
      ADD_FAILURE() << why;
      return {};
    }
    if (!window->waitShown(&why)) {
      ADD_FAILURE() << why;
      return {};
    }
    test::H264Decoder decoder;
    std::size_t read = 0;
    std::optional<Clock::time_point> ours;
    const auto look = [&] {
      if (!ours) ours = shownAt(decoder, read);
    };
    // Bounds for a failure only: mutter's cast shows it within a frame or
    // two; a picture held back stays so while the screen is still, for good.
    // Where the shell showed its overview over the window instead, mutter's
    // cast does not show it either and the run does not count.
    const bool referenceShown = pump([&] {
      look();
      return reference.shown().has_value();
    }, 10s);
    if (referenceShown) pump([&] {
      look();
      return ours.has_value();
    }, 10s);
    reference.stop();
    window.reset();
    Run run;
    run.seen = "mutter's cast: " + reference.seen() + "; ours: " + std::to_string(read) + " frames, the last " + lastOurs_ + " at the top left" +
               (overviewInactive() ? "" : ", the overview shown");
    run.shownByMutter = referenceShown;
    if (referenceShown && ours) run.lag = std::chrono::duration<double>(*ours - *reference.shown()).count();
    return run;
  }
};

struct Place {
  const char* name;
  ScreenOrigin origin;
  bool early;
};
void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class GnomeShellPlacesWaylandTest : public GnomeShellBackendWaylandTest, public ::testing::WithParamInterface<Place> {};

TEST_P(GnomeShellPlacesWaylandTest, AWindowOpenedOnTheIPadsMonitorArrivesAsSoonAsInMuttersOwnCast) {
  const Place& place = GetParam();
  test::ShellTally tally(test::shellRuns(3));
  for (int attempt = 0; tally.wantsMore(attempt); ++attempt) {
    tally.add(oneRun(place.origin, place.early));
    if (HasFatalFailure()) return;
  }
  tally.check(place.name, "the program", "mutter's cast");
}

INSTANTIATE_TEST_SUITE_P(Places, GnomeShellPlacesWaylandTest,
                         ::testing::Values(Place{"right", {1440, 0}, false}, Place{"below", {0, 900}, false},
                                           Place{"left", {-kWidth, 0}, false},
                                           Place{"right_as_it_comes", {1440, 0}, true},
                                           Place{"below_as_it_comes", {0, 900}, true},
                                           Place{"left_as_it_comes", {-kWidth, 0}, true}),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
