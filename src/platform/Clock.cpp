#include "platform/Clock.h"

#include <chrono>

namespace mirava {

double uptimeClock() {
  // steady_clock is CLOCK_MONOTONIC on Linux: seconds since boot, excluding suspend.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace mirava
