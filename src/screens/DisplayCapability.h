#pragma once
// Whether virtual displays may be made at all, and the display session's mode
// that follows from it. Written once by the application shell at launch on the
// main thread, read on the main thread afterwards; no lock.

#include <functional>

namespace mirava {

enum class DisplayMode { idle, extended, mirrorFallback };

struct DisplayCapability {
  DisplayCapability() = delete;
  // Initially answers true; the shell sets it to VDVirtualDisplayAvailable.
  static std::function<bool()> probe;
  // Set for "--no-virtual-display".
  static bool simulateUnavailable;
  // False while simulateUnavailable is set (the probe is not asked); otherwise
  // the probe's answer, asked afresh at every read.
  static bool available();
};

struct DisplayFallbackPolicy {
  DisplayFallbackPolicy() = delete;
  static DisplayMode decide(bool virtualAvailable);
};

}  // namespace mirava
