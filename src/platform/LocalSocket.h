#pragma once
// A connection to a local (AF_UNIX) stream socket that waits, by a deadline,
// for room in the listener's queue: a server that is busy or stopped lets
// only a few connections wait to be accepted, and a connection made while
// those are full is refused at once rather than queued. Any thread.

#include <chrono>
#include <string>

namespace mirava {

// A non-blocking, close-on-exec socket connected to `path`; -1 when the path
// is unusable, nothing listens there, or the listener's queue stayed full
// until `deadline`.
int connectLocalSocket(const std::string& path, std::chrono::steady_clock::time_point deadline);
// The same for a name in the abstract namespace (no file: `name` without its leading NUL).
int connectAbstractSocket(const std::string& name, std::chrono::steady_clock::time_point deadline);

}  // namespace mirava
