#include "app/WakeWatcher.h"

#include <QDBusConnection>

namespace mirava {

WakeWatcher::WakeWatcher() = default;

bool WakeWatcher::start() {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  return bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void WakeWatcher::prepareForSleep(bool sleeping) {
  if (!sleeping && onWake) onWake();
}

}  // namespace mirava
