#pragma once
// Seconds of system uptime, from a monotonic clock that does not count time
// spent suspended. The clock never goes backwards.

#include <functional>

namespace mirava {

using Clock = std::function<double()>;

double uptimeClock();

}  // namespace mirava
