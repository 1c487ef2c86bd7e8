#pragma once
// Results of requests to KWin: a value or a failure that tells what went
// wrong. Plain values, no Wayland types; copied onto whichever queue receives
// them.

#include <string>

#include "platform/Outcome.h"

namespace mirava::kwin {

struct Failure {
  enum class Kind {
    Unreachable,  // no Wayland display to connect to, or the connection broke
    NotGranted,   // KWin does not offer the interface to this program
    TimedOut,     // no answer within the client's time-out (a stalled KWin)
    Rejected,     // KWin answered with a failure; message is its own text where it gave one
    NeedsOpenGL,  // KWin refused: it casts only while it composites with OpenGL (a GPU); message is its text
    Closed,       // the client went away before the answer
  };
  Kind kind = Kind::Unreachable;
  std::string message;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Result = Outcome<T, Failure>;

}  // namespace mirava::kwin
