#pragma once
// What the tests of a window drawn once under the whole GNOME Shell share:
// how many runs a case makes, and whether a picture shows the window's red |
// blue (the program's decoded one, or one of mutter's own cast).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/peer/H264Decoder.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/CastReference.h"

namespace mirava::test {

// Runs for each case: `fallback` in the suite, where each costs a shell's
// animations (seconds on a loaded machine); MIRAVA_SHELL_RUNS asks for more
// (20 for a measurement of the kind bench/README.md gives).
inline int shellRuns(int fallback) {
  const char* asked = std::getenv("MIRAVA_SHELL_RUNS");
  const int runs = asked ? std::atoi(asked) : 0;
  return runs > 0 ? runs : fallback;
}

// Red | blue as the window shows it once open, not a frame of its fading in.
inline bool decodedShowsSplit(const DecodedPicture& p) {
  auto q = quadrantColours(p);
  constexpr double kClose = 6;
  return closeTo(q[0], bgrOf(0xFF0000), kClose) && closeTo(q[1], bgrOf(0x0000FF), kClose) &&
         closeTo(q[2], bgrOf(0xFF0000), kClose) && closeTo(q[3], bgrOf(0x0000FF), kClose);
}

// Red | blue in mutter's own cast of the monitor.
inline bool castShowsSplit(const pipewire::Picture& p) {
  const auto at = [&](int x, int y) { return CastReference::rgbAt(p, x, y); };
  const int w = p.crop.width, h = p.crop.height;
  return at(w / 4, h / 4) == 0xFF0000 && at(3 * w / 4, h / 4) == 0x0000FF && at(w / 4, 3 * h / 4) == 0xFF0000 &&
         at(3 * w / 4, 3 * h / 4) == 0x0000FF;
}

// One run of a window drawn once.
struct ShellRun {
  // mutter's own cast showed the window (the shell at times shows its
  // overview over it instead, which no capture can help).
  bool shownByMutter = false;
  // Seconds from mutter's cast showing it to ours; empty when ours never
  // showed it while the screen stayed still.
  std::optional<double> lag;
  // What mutter's cast and ours last showed, for a failure.
  std::string seen;
};

// The runs of one case: a run counts only where mutter's cast showed the
// window, up to `wanted` of them in at most three times as many tries.
class ShellTally {
 public:
  explicit ShellTally(int wanted) : wanted_(wanted) {}
  bool wantsMore(int attempt) const { return runs_ < wanted_ && attempt < 3 * wanted_; }
  void add(const ShellRun& run) {
    if (!run.shownByMutter) {
      uncounted_ += "\n  " + run.seen;
      return;
    }
    ++runs_;
    char text[32];
    std::snprintf(text, sizeof text, run.lag ? " %.0f" : " never", run.lag ? *run.lag * 1000 : 0.0);
    lags_ += text;
    if (!run.lag) lags_ += " (" + run.seen + ")";
    if (run.lag) ++shown_;
  }
  // Prints the figures of case `name` and checks that ours showed the window in every run.
  void check(const std::string& name, const std::string& ours, const std::string& since) const {
    std::printf("placed %s: %s showed it in %d of %d runs; ms after %s:%s\n", name.c_str(), ours.c_str(), shown_,
                runs_, since.c_str(), lags_.c_str());
    ASSERT_EQ(runs_, wanted_) << "mutter's own cast showed the window too seldom; runs it did not:" << uncounted_;
    EXPECT_EQ(shown_, wanted_) << "ms after " << since << ":" << lags_;
  }

 private:
  int wanted_;
  int runs_ = 0;
  int shown_ = 0;
  std::string lags_;
  std::string uncounted_;
};

}  // namespace mirava::test
