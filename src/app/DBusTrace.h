#pragma once
// The trace line of a D-Bus connect or call that failed: what was tried and
// the bus's reason. A refused connect gives no reason of its own. Any thread.

#include <string_view>

class QDBusError;

namespace mirava {

void traceDBusFailure(std::string_view what, const QDBusError& error);

// For a question asked again and again: traces a failure only when its reason
// differs from the last one traced under the same `last`, and a success after
// a traced failure once ("<what> answered again"). Main thread.
void traceDBusChange(std::string_view what, const QDBusError* error, std::string& last);

}  // namespace mirava
