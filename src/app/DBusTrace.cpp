/*
 * Words D-Bus failures for the trace, and keeps a question asked repeatedly from filling it by
 * remembering the last reason in the caller's string.
 */
#include "app/DBusTrace.h"

#include <QDBusError>
#include <string>

#include "platform/Trace.h"

namespace mirava {

namespace {

std::string reason(const QDBusError& error) {
  return error.isValid() ? error.name().toStdString() + " " + error.message().toStdString()
                         : "refused, no reason given";
}

}  // namespace

void traceDBusFailure(std::string_view what, const QDBusError& error) {
  trace("Mirava D-Bus: " + std::string(what) + " failed: " + reason(error));
}

void traceDBusChange(std::string_view what, const QDBusError* error, std::string& last) {
  // Empty stands for success, and reason() never returns it: a first success with `last` still
  // empty traces nothing.
  const std::string now = error ? reason(*error) : "";
  if (now == last) return;
  last = now;
  if (error) {
    traceDBusFailure(what, *error);
  } else {
    trace("Mirava D-Bus: " + std::string(what) + " answered again");
  }
}

}  // namespace mirava
