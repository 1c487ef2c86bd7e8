#pragma once
// What the tests of a window drawn once under the whole GNOME Shell share:
// how many runs a case makes, and whether a picture shows the window's red |
// blue (the program's decoded one, or one of mutter's own cast).

#include <cstdlib>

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

}  // namespace mirava::test
