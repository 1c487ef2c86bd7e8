#pragma once
// Whether a D-Bus bus answers, asked within a bound. A bus daemon that is
// stopped, or whose queue of waiting connections is full, still lets a
// client's connect through (or keeps it waiting), and libdbus then waits for
// its login without end; this asks the way a client opens its login
// (AUTH EXTERNAL) on a socket of its own and waits only until the deadline,
// logging nothing in. Plain C++; blocking, so never on the main thread.

#include <string>

namespace mirava {

enum class BusAnswer {
  answers,  // the daemon spoke
  silent,   // a connection was taken (or queued) and nothing came by the deadline
  absent,   // nothing listens, or the bus closed at once
  unknown,  // the address names no endpoint this can reach (only libdbus can)
};

// `address` as BusAddress reads it; `limit`, seconds for the whole question.
BusAnswer askBus(const std::string& address, double limit);

const char* toString(BusAnswer answer);

}  // namespace mirava
