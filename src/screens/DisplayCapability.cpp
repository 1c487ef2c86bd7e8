/*
 * Picks extended or mirror-fallback mode from the answer of a replaceable probe, where an override
 * flag or an empty probe counts as unavailable.
 */
#include "screens/DisplayCapability.h"

namespace mirava {

std::function<bool()> DisplayCapability::probe = [] { return true; };
bool DisplayCapability::simulateUnavailable = false;

bool DisplayCapability::available() {
  if (simulateUnavailable) return false;
  return probe ? probe() : false;
}

DisplayMode DisplayFallbackPolicy::decide(bool virtualAvailable) {
  return virtualAvailable ? DisplayMode::extended : DisplayMode::mirrorFallback;
}

}  // namespace mirava
