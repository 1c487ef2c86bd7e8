#pragma once
// Results of calls to mutter: a value or a failure that tells what went wrong.
// Plain values, no GLib; copied onto whichever queue receives them.

#include <cstdint>
#include <string>

#include "platform/Outcome.h"

namespace mirava::mutter {

struct Failure {
  enum class Kind {
    Unreachable,  // the session bus cannot be reached (no address, refused, closed)
    NoService,    // nobody owns mutter's name on the bus
    TimedOut,     // no answer within the client's time-out (a stalled mutter or bus)
    Rejected,     // mutter answered with a D-Bus error; errorName and message are its own
    BadReply,     // an answer of an unexpected shape
    Closed,       // the cast's session closed (or mutter left) before it was ready
  };
  Kind kind = Kind::Unreachable;
  std::string errorName;  // D-Bus error name where mutter gave one
  std::string message;    // mutter's own error text, or ours
  bool operator==(const Failure&) const = default;
};

const char* toString(Failure::Kind kind);

template <class T>
using Result = Outcome<T, Failure>;

}  // namespace mirava::mutter
