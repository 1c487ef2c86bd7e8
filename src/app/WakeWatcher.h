#pragma once
// Tells when the machine has woken from sleep: systemd-logind's PrepareForSleep
// signal on the system bus with false. Without a system bus or logind there
// are no wake events and nothing fails. Main thread; onWake runs there.

#include <QObject>
#include <functional>

namespace mirava {

class WakeWatcher : public QObject {
  Q_OBJECT

 public:
  WakeWatcher();
  // True when the signal is subscribed.
  bool start();
  std::function<void()> onWake;

 private slots:
  void prepareForSleep(bool sleeping);
};

}  // namespace mirava
